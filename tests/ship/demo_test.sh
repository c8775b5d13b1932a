#!/usr/bin/env bash
# The demo signs in, enrolls, reports, prints a token the gateway accepts, and signs out.
set -euo pipefail
src=$1
build=$2
out=$(cd "$src" && env -u DBUS_SESSION_BUS_ADDRESS scripts/demo "$build" 2>&1)
expect() { grep -qF -- "$1" <<<"$out" || { echo "missing: $1"; echo "$out"; exit 1; }; }
expect 'Signed in to http://127.0.0.1:'
# Five minutes from the sign-in, read a moment later: 5m, or 4m once a second has passed.
grep -qE '^    demo@velmora\.example, ends in [45]m, renews itself, in this file$' <<<"$out" ||
  { echo "missing: the session line"; echo "$out"; exit 1; }
expect 'claude-sonnet-4-5                        Claude Sonnet 4.5'
expect 'demo-gateway: GET /v1/models -> 200'
expect 'signed out of 1 gateway'
if grep -q 'eyJ' <<<"$(grep '^  demo-gateway' <<<"$out")"; then echo "the gateway log shows a token"; exit 1; fi
echo "demo: ok"
