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

_velmora() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null 2>&1; then
    _init_completion -n : || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    cword=$COMP_CWORD
  fi

  local commands="enroll login status models logout token otel-headers help version"
  if [[ $prev == --gateway ]]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(_velmora_gateways)" -- "$cur"))
    declare -F __ltrim_colon_completions >/dev/null 2>&1 && __ltrim_colon_completions "$cur"
    return 0
  fi
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return 0
  fi

  local options
  case ${COMP_WORDS[1]} in
    login) options="--gateway --no-browser" ;;
    enroll) options="--gateway --no-browser --global" ;;
    token | otel-headers | models) options="--gateway" ;;
    logout) options="--gateway --all" ;;
    *) options="" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
  elif [[ ${COMP_WORDS[1]} == login || ${COMP_WORDS[1]} == enroll ]]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(_velmora_gateways)" -- "$cur"))
    declare -F __ltrim_colon_completions >/dev/null 2>&1 && __ltrim_colon_completions "$cur"
  fi
  return 0
}

complete -F _velmora velmora
