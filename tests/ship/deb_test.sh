#!/usr/bin/env bash
# The Debian package: scripts/build-deb builds it (lintian clean), apt-get installs it, the demo
# flow runs against /usr/bin/velmora, and apt-get remove leaves no file of it behind.
# Exits 77 (skipped) with the reason when this machine cannot run it.
set -euo pipefail
src=$1
build=$2
skip() { echo "deb: skipped: $*"; exit 77; }

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
# The packaging tools (make deb's set), as make deb would install them.
"$src/scripts/install-deps" package || { echo "deb: scripts/install-deps package failed"; exit 1; }
gateway_bin=$build/tools/velmora-demo-gateway
[[ -x $gateway_bin ]] || { echo "no demo gateway at $gateway_bin"; exit 1; }

# One run at a time on this machine: the package is machine-wide.
lock=/run/lock/velmora-ship-deb.lock
[[ -d /run/lock ]] || lock=/tmp/velmora-ship-deb.lock
exec 9>"$lock"
flock -w 900 9 || { echo "another run of this test holds $lock"; exit 1; }
status_of() { dpkg-query -W -f='${db:Status-Abbrev}' velmora 2>/dev/null | tr -d ' ' || true; }
[[ $(status_of) != i* ]] || skip "velmora is already installed here; the test would replace it"

work=$(mktemp -d)
chmod 755 "$work"  # apt's download user reads the .deb from here
gateway_pid=
installed=
cleanup() {
  [[ -n $gateway_pid ]] && kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
  if [[ -n $installed && $(status_of) == i* ]]; then
    apt-get remove -y -qq -o DPkg::Lock::Timeout=300 velmora >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "deb: $*"; exit 1; }

version=$(sed -nE 's/^project\(velmora[[:space:]]+VERSION[[:space:]]+([0-9][0-9.]*).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb=$work/out/velmora_${version}-1_${arch}.deb
dbgsym=$work/out/velmora-dbgsym_${version}-1_${arch}.deb
JOBS=$(nproc) "$src/scripts/build-deb" "$work/out" >"$work/build-deb.log" 2>&1 ||
  { cat "$work/build-deb.log"; fail "scripts/build-deb failed"; }
if grep -E '^[EW]: ' "$work/build-deb.log"; then fail "lintian reports the above"; fi
[[ -f $deb && -f $dbgsym ]] || { cat "$work/build-deb.log"; fail "the two packages were not built"; }

# What the package holds: a stripped binary whose symbols are in the dbgsym package.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' >"$work/files"
want=(/usr/bin/velmora /usr/share/man/man1/velmora.1.gz /usr/share/bash-completion/completions/velmora
      /usr/share/doc/velmora/copyright /usr/share/doc/velmora/changelog.Debian.gz)
want+=(/usr/share/zsh/vendor-completions/_velmora /usr/share/fish/vendor_completions.d/velmora.fish)
for f in "${want[@]}"; do grep -qx -- "$f" "$work/files" || fail "the package lacks $f"; done
dpkg-deb -x "$deb" "$work/unpacked"
sections=$(readelf -S "$work/unpacked/usr/bin/velmora")
if grep -qE '\.(symtab|debug_info)' <<<"$sections"; then fail "the binary is not stripped"; fi
grep -q '/usr/lib/debug/.build-id/.*\.debug$' <<<"$(dpkg-deb -c "$dbgsym")" || fail "no debug symbols in $dbgsym"
# The binary is linked with link-time optimisation: its debug file still has the symbol table
# and the debug information, and is found by the binary's build id.
build_id=$(readelf -n "$work/unpacked/usr/bin/velmora" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
dpkg-deb -x "$dbgsym" "$work/dbgsym"
debug_file=$work/dbgsym/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
[[ -n $build_id && -f $debug_file ]] || fail "$dbgsym has no debug file for the binary's build id ${build_id:-(none)}"
debug_sections=$(readelf -S "$debug_file")
for section in .symtab .debug_info .debug_line; do
  grep -qF " $section " <<<"$debug_sections" || fail "the binary's debug file lacks $section"
done
# Claude Code starts the binary before many requests: the loader has libc alone to map.
needed=$(readelf -d "$work/unpacked/usr/bin/velmora" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | grep -v '^ld-linux' | tr '\n' ' ')
[[ $needed == "libc.so.6 " ]] || fail "the binary needs more than libc at start: $needed"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libcurl4 (>= 7.85.0)' <<<"$depends" || fail "Depends lacks libcurl4: $depends"
recommends=$(dpkg-deb -f "$deb" Recommends)
grep -qw 'libqrencode4' <<<"$recommends" || fail "Recommends lacks libqrencode4: $recommends"
copyright=$work/unpacked/usr/share/doc/velmora/copyright
grep -qx 'License: Apache-2.0' "$copyright" || fail "the copyright file does not name Apache-2.0"
grep -q 'example\.org' "$src/debian/control" "$copyright" && fail "a placeholder address is left in the package"

apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install failed"; }
installed=yes
[[ $(status_of) == ii ]] || fail "velmora is not installed after apt-get install: $(status_of)"
[[ $(/usr/bin/velmora --version) == "velmora $version" ]] || fail "the installed binary does not run"
[[ $(man -w velmora) == /usr/share/man/man1/velmora.1.gz ]] || fail "man does not find the page"

# The demo flow against the installed binary, in a throw-away home, with the test's private
# Secret Service when the run has one and the file store otherwise.
"$gateway_bin" --origin-file "$work/origin" >/dev/null 2>"$work/gateway.log" &
gateway_pid=$!
for _ in $(seq 100); do [[ -s $work/origin ]] && break; sleep 0.05; done
origin=$(cat "$work/origin")
mkdir "$work/home"
export HOME=$work/home VELMORA_HOME=$work/home/velmora CLAUDE_CONFIG_DIR=$work/home/claude
unset ANTHROPIC_BASE_URL OTEL_EXPORTER_OTLP_ENDPOINT XDG_CONFIG_HOME BROWSER
if [[ -n ${VELMORA_TEST_BUS_ADDRESS-} ]]; then
  export DBUS_SESSION_BUS_ADDRESS=$VELMORA_TEST_BUS_ADDRESS VELMORA_STORAGE=keyring
  where="in the OS secure store"
else
  unset DBUS_SESSION_BUS_ADDRESS
  export VELMORA_STORAGE=file
  where="in this file"
fi
run() { # name, then the command line; its two streams go to $work/<name>.out and .err
  local name=$1
  shift
  /usr/bin/velmora "$@" >"$work/$name.out" 2>"$work/$name.err" ||
    { cat "$work/$name.out" "$work/$name.err"; fail "velmora $* failed"; }
}
expect() { # file, fixed text
  grep -qF -- "$2" "$work/$1" || { cat "$work/$1"; fail "$1 lacks: $2"; }
}
run login login "$origin" --no-browser
expect login.err "Signed in to $origin as demo@velmora.example"
run enroll enroll
expect enroll.err "apiKeyHelper: /usr/bin/velmora token"
grep -qF '"apiKeyHelper": "/usr/bin/velmora token"' "$VELMORA_HOME/claude-settings.json" ||
  fail "the settings do not name the installed binary"
run status status
grep -qE "^    demo@velmora\.example, ends in [45]m, renews itself, $where\$" "$work/status.out" ||
  { cat "$work/status.out"; fail "status lacks the session line"; }
run token token
grep -qE '^eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+$' "$work/token.out" || fail "token printed no token"
run models models
expect models.out "claude-sonnet-4-5                        Claude Sonnet 4.5"
expect gateway.log "GET /v1/models -> 200"
run logout logout
expect logout.err "signed out of $origin"
if grep -qF "$(cat "$work/token.out")" "$work/gateway.log"; then fail "the gateway log shows the token"; fi

apt-get remove -y -qq -o DPkg::Lock::Timeout=300 velmora >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get remove failed"; }
[[ $(status_of) != i* && $(status_of) != rc ]] || fail "velmora is left as '$(status_of)' after apt-get remove"
# Every file of the package is gone, and every directory but those that other packages own.
while IFS= read -r path; do
  [[ -e $path || -L $path ]] || continue
  if [[ -d $path && ! -L $path ]] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
  fail "$path is left after apt-get remove"
done <"$work/files"
echo "deb: ok"
