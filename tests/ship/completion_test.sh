#!/usr/bin/env bash
# The bash, zsh and fish completions in share/, in a real bash, zsh and fish: commands, options after
# a command, the command after help, and --gateway values from credentials.json's session keys
# only, never a secret; and every script's command and option words against the command table
# (printed by the velmora_command_table program).
set -euo pipefail
src=$1
table_program=$2
for shell in zsh fish; do
  command -v "$shell" >/dev/null || { echo "$shell is not installed here (Debian package $shell)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/v" "$work/fpath" "$work/home"
# fish makes its config and data directories under the home even with --no-config.
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR
# Two sessions whose keys completion offers; their secrets must never be offered.
cp "$(dirname "$0")/completion_credentials.json" "$work/v/credentials.json"
export VELMORA_HOME=$work/v
fail=0
check() { # shell, words, got, want
  if [[ $3 != "$4" ]]; then
    echo "$1: velmora $2: got '$3' want '$4'"
    fail=1
  fi
  if grep -q SECRET <<<"$3"; then
    echo "$1: velmora $2: completion leaked a secret"
    fail=1
  fi
}

# zsh loads the file from $fpath as the function _velmora, as compinit would. Outside a
# completion widget compadd is ours: it keeps the offered words that match the typed prefix.
cp "$src/share/velmora.zsh" "$work/fpath/_velmora"
head -1 "$work/fpath/_velmora" | grep -qx '#compdef velmora' || { echo "zsh: no #compdef line"; fail=1; }
zsh_complete() {
  zsh -f -c '
    fpath=("$1" $fpath); shift
    autoload -Uz _velmora
    compadd() {
      while (( $# )) && [[ $1 != -- ]]; do shift; done
      shift
      local w
      for w in "$@"; do [[ $w == ${PREFIX}* ]] && print -r -- "$w"; done
    }
    words=("$@"); CURRENT=$#; PREFIX=${words[CURRENT]}
    _velmora' _ "$work/fpath" "$@" | sort | tr '\n' ' '
}
# fish completes a whole command line itself.
fish_complete() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2] | cut -f1' "$src/share/velmora.fish" "$*" |
    sort | tr '\n' ' '
}

check zsh '""' "$(zsh_complete velmora "")" "--help --version enroll help login logout models otel-headers status token unenroll version "
check zsh lo "$(zsh_complete velmora lo)" "login logout "
check zsh 'enroll --g' "$(zsh_complete velmora enroll --g)" "--gateway --global "
check zsh 'logout -' "$(zsh_complete velmora logout -)" "--all --gateway --help "
check zsh 'token --gateway ""' "$(zsh_complete velmora token --gateway "")" "http://127.0.0.1:4000 https://gw.example "
check zsh 'login ""' "$(zsh_complete velmora login "")" "http://127.0.0.1:4000 https://gw.example "
check zsh 'status ""' "$(zsh_complete velmora status "")" ""
check zsh 'status -' "$(zsh_complete velmora status -)" "--help --json "
check zsh 'help ""' "$(zsh_complete velmora help "")" "enroll login logout models otel-headers status token unenroll "
check zsh 'help lo' "$(zsh_complete velmora help lo)" "login logout "
check zsh 'help login ""' "$(zsh_complete velmora help login "")" ""

check fish '""' "$(fish_complete "velmora ")" "enroll help login logout models otel-headers status token unenroll version "
check fish lo "$(fish_complete "velmora lo")" "login logout "
check fish "--" "$(fish_complete "velmora --")" "--help --version "
check fish 'enroll --g' "$(fish_complete "velmora enroll --g")" "--gateway --global "
check zsh 'unenroll -' "$(zsh_complete velmora unenroll -)" "--global --help "
check fish 'unenroll --' "$(fish_complete "velmora unenroll --")" "--global --help "
check fish 'logout --' "$(fish_complete "velmora logout --")" "--all --gateway --help "
check fish 'token --gateway ""' "$(fish_complete "velmora token --gateway ")" "http://127.0.0.1:4000 https://gw.example "
check fish 'login ""' "$(fish_complete "velmora login ")" "http://127.0.0.1:4000 https://gw.example "
check fish 'status ""' "$(fish_complete "velmora status ")" ""
check fish 'status --' "$(fish_complete "velmora status --")" "--help --json "
check fish 'help ""' "$(fish_complete "velmora help ")" "enroll login logout models otel-headers status token unenroll "
check fish 'help lo' "$(fish_complete "velmora help lo")" "login logout "
check fish 'help login ""' "$(fish_complete "velmora help login ")" ""

# bash calls _velmora with the line and its words as bash split them: at blanks and at ':'
# (COMP_WORDBREAKS), so "http://127" is the three words "http", ":" and "//127". What is offered
# replaces the last of those. Both without bash-completion (its own word splitting) and with it.
bash_complete() { # with_bash_completion, line, words as bash split them...
  local with=$1 line=$2
  shift 2
  bash --norc --noprofile -c '
    [[ $1 == yes ]] && source /usr/share/bash-completion/bash_completion
    source "$2/share/velmora.bash"
    COMP_LINE=$3; COMP_POINT=${#COMP_LINE}; shift 3
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _velmora velmora "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$with" "$src" "$line" "$@" | sed '/^$/d' | sort | tr '\n' ' '
}
for with in no yes; do
  if [[ $with == yes && ! -r /usr/share/bash-completion/bash_completion ]]; then
    echo "bash: /usr/share/bash-completion/bash_completion is missing (Debian package bash-completion)"
    fail=1
    continue
  fi
  b="bash ($with bash-completion)"
  check "$b" lo "$(bash_complete $with "velmora lo" velmora lo)" "login logout "
  check "$b" 'unenroll --' "$(bash_complete $with "velmora unenroll --" velmora unenroll --)" "--global --help "
  check "$b" 'logout --' "$(bash_complete $with "velmora logout --" velmora logout --)" "--all --gateway --help "
  check "$b" 'token --gateway ""' "$(bash_complete $with "velmora token --gateway " velmora token --gateway "")" \
    "http://127.0.0.1:4000 https://gw.example "
  check "$b" 'token --gateway http://127' \
    "$(bash_complete $with "velmora token --gateway http://127" velmora token --gateway http : //127)" "//127.0.0.1:4000 "
  check "$b" 'login https://g' "$(bash_complete $with "velmora login https://g" velmora login https : //g)" \
    "//gw.example "
  check "$b" 'status ""' "$(bash_complete $with "velmora status " velmora status "")" ""
  check "$b" 'status --' "$(bash_complete $with "velmora status --" velmora status --)" "--help --json "
  check "$b" 'help ""' "$(bash_complete $with "velmora help " velmora help "")" \
    "enroll login logout models otel-headers status token unenroll "
  check "$b" 'help lo' "$(bash_complete $with "velmora help lo" velmora help lo)" "login logout "
  check "$b" 'help login ""' "$(bash_complete $with "velmora help login " velmora help login "")" ""
done

# The word lists of each script are the command table's: the commands (with help and version, the
# parser's own), the commands "help" names, and after each command the options its row lists.
table=$("$table_program")
[[ -n $table ]] || { echo "the command table is empty"; fail=1; }
names=()
while read -r name options; do names+=("$name"); done <<<"$table"
words() { printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' '; }
check "zsh (table)" '""' "$(zsh_complete velmora "")" "$(words "${names[@]}" help version --help --version)"
check "fish (table)" '""' "$(fish_complete "velmora ")" "$(words "${names[@]}" help version)"
check "zsh (table)" 'help ""' "$(zsh_complete velmora help "")" "$(words "${names[@]}")"
check "fish (table)" 'help ""' "$(fish_complete "velmora help ")" "$(words "${names[@]}")"
for with in no yes; do
  [[ $with == no || -r /usr/share/bash-completion/bash_completion ]] || continue
  check "bash ($with bash-completion, table)" '""' "$(bash_complete $with "velmora " velmora "")" \
    "$(words "${names[@]}" help version --help --version)"
done
while read -r name options; do
  # shellcheck disable=SC2086 # the options are words
  want=$(words $options --help)
  check "zsh (table)" "$name -" "$(zsh_complete velmora "$name" -)" "$want"
  check "fish (table)" "$name --" "$(fish_complete "velmora $name --")" "$want"
  for with in no yes; do
    [[ $with == no || -r /usr/share/bash-completion/bash_completion ]] || continue
    check "bash ($with bash-completion, table)" "$name --" \
      "$(bash_complete $with "velmora $name --" velmora "$name" --)" "$want"
  done
done <<<"$table"

# No credentials file: nothing to offer, and no complaint.
export VELMORA_HOME=$work/none
check zsh 'token --gateway "" (no file)' "$(zsh_complete velmora token --gateway "" 2>&1)" ""
check fish 'token --gateway "" (no file)' "$(fish_complete "velmora token --gateway " 2>&1)" ""
[[ $fail == 0 ]] && echo "completion: ok"
exit $fail
