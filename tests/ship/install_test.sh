#!/usr/bin/env bash
# make install into a staging root: the layout, the stripped binary, the manual page, and the
# completion; make uninstall removes exactly what it installed.
# The binary installed is this test's build (RELEASE_BUILD), not a Release build of its own.
set -euo pipefail
src=$1
build=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

# A file of someone else's where velmora goes: uninstall must leave it.
mkdir -p "$stage/usr/bin"
: >"$stage/usr/bin/other"
make -s -C "$src" install RELEASE_BUILD="$build" DESTDIR="$stage" PREFIX=/usr >/dev/null
files=(usr/bin/velmora usr/share/bash-completion/completions/velmora usr/share/man/man1/velmora.1)
files+=(usr/share/zsh/site-functions/_velmora usr/share/fish/vendor_completions.d/velmora.fish)
for f in "${files[@]}"; do
  [[ -f $stage/$f ]] || { echo "missing $f"; exit 1; }
done
[[ -x $stage/usr/bin/velmora ]] || { echo "binary not executable"; exit 1; }
sections=$(readelf -S "$stage/usr/bin/velmora")
if grep -qE '\.(symtab|debug_info)' <<<"$sections"; then echo "binary not stripped"; exit 1; fi
[[ $("$stage/usr/bin/velmora" --version) == "velmora 0.3.0" ]] || { echo "installed binary does not run"; exit 1; }

page=$(MANWIDTH=80 MANROFFOPT=-ww man -l "$stage/usr/share/man/man1/velmora.1" 2>"$stage/man.err")
grep -q 'velmora - sign Claude Code in to an LLM gateway' <<<"$page" || { echo "man page does not render"; echo "$page"; exit 1; }
[[ ! -s $stage/man.err ]] || { echo "man page warnings:"; cat "$stage/man.err"; exit 1; }
# What a person looks up there: the trace's variables and the status of a cancelled sign-in.
for word in VELMORA_LOG VELMORA_LOG_FILE; do
  grep -qE "^ +$word\$" <<<"$page" || { echo "man page ENVIRONMENT lacks $word"; exit 1; }
done
grep -qE '^ +130 +[A-Z]' <<<"$page" || { echo "man page EXIT STATUS lacks 130"; exit 1; }

# Completion: commands after "velmora ", options after a command, gateways from the file only.
home=$(mktemp -d)
trap 'rm -rf "$stage" "$home"' EXIT
mkdir -p "$home/v"
# Two sessions whose keys completion offers; their secrets must never be offered.
cp "$(dirname "$0")/completion_credentials.json" "$home/v/credentials.json"
complete_words() {
  VELMORA_HOME="$home/v" bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
    _velmora
    printf "%s\n" "${COMPREPLY[@]}"' _ "$stage/usr/share/bash-completion/completions/velmora" "$@"
}
got=$(complete_words velmora "" | sort | tr '\n' ' ')
want="--help --version enroll help login logout models otel-headers status token unenroll version "
[[ $got == "$want" ]] || { echo "commands: got '$got' want '$want'"; exit 1; }
got=$(complete_words velmora lo | sort | tr '\n' ' ')
[[ $got == "login logout " ]] || { echo "prefix: got '$got'"; exit 1; }
got=$(complete_words velmora enroll --g | sort | tr '\n' ' ')
[[ $got == "--gateway --global " ]] || { echo "enroll options: got '$got'"; exit 1; }
got=$(complete_words velmora token --gateway "" | sort | tr '\n' ' ')
[[ $got == "http://127.0.0.1:4000 https://gw.example " ]] || { echo "gateways: got '$got'"; exit 1; }
if complete_words velmora token --gateway "" | grep -q SECRET; then echo "completion leaked a secret"; exit 1; fi

make -s -C "$src" uninstall DESTDIR="$stage" PREFIX=/usr >/dev/null
left=$(cd "$stage/usr" && find . ! -type d | sort | tr '\n' ' ')
[[ $left == "./bin/other " ]] || { echo "after uninstall: '$left'"; exit 1; }

echo "install: ok"
