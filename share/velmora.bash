# bash completion for velmora

# The gateways that have a session, read from the keys of "sessions" in credentials.json.
# Only the key lines are matched; no session member is ever read.
_velmora_gateways() {
  local home
  if [[ -n ${VELMORA_HOME-} ]]; then
    home=$VELMORA_HOME
  elif [[ -n ${XDG_CONFIG_HOME-} ]]; then
    home=$XDG_CONFIG_HOME/velmora
  else
    home=${HOME-.}/.config/velmora
  fi
  local file=$home/credentials.json
  [[ -r $file ]] || return 0
  # The file is written with sessions' keys at exactly four spaces of indentation.
  sed -n -E 's/^    "([^"\\]*)": \{$/\1/p' -- "$file" 2>/dev/null
}

# Bash's own current word starts after the last ':' (COMP_WORDBREAKS), so a gateway offered for
# "http://127" must leave out "http:".
_velmora_ltrim_colon() {
  [[ $1 == *:* ]] || return 0
  local prefix=${1%"${1##*:}"} i
  for i in "${!COMPREPLY[@]}"; do COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}; done
}

_velmora() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null 2>&1; then
    _init_completion -n : || return
  elif [[ -n ${COMP_LINE-} ]]; then
    # Without bash-completion, COMP_WORDS is split at ':' too, so a URL is several words: the
    # line up to the cursor, split at blanks, gives the words as typed.
    local line=${COMP_LINE:0:${COMP_POINT:-${#COMP_LINE}}}
    read -ra words <<<"$line"
    [[ ${#words[@]} -eq 0 || $line == *[[:space:]] ]] && words+=("")
    cword=$((${#words[@]} - 1))
    cur=${words[cword]}
    prev=${words[cword - 1]-}
  else
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
  fi

  # The commands with a help of their own, for "velmora help <command>".
  local with_help="enroll unenroll login status models logout token otel-headers"
  local commands="$with_help help version"
  if [[ $prev == --gateway ]]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(_velmora_gateways)" -- "$cur"))
    _velmora_ltrim_colon "$cur"
    return 0
  fi
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return 0
  fi

  local options
  case ${words[1]} in
    login) options="--gateway --no-browser" ;;
    enroll) options="--gateway --no-browser --global" ;;
    unenroll) options="--global" ;;
    token | otel-headers | models) options="--gateway" ;;
    logout) options="--gateway --all" ;;
    status) options="--json" ;;
    *) options="" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
  elif [[ ${words[1]} == help ]]; then
    [[ $cword -eq 2 ]] && COMPREPLY=($(compgen -W "$with_help" -- "$cur"))
  elif [[ ${words[1]} == login || ${words[1]} == enroll ]]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(_velmora_gateways)" -- "$cur"))
    _velmora_ltrim_colon "$cur"
  fi
  return 0
}

complete -F _velmora velmora
