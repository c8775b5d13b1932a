#compdef velmora
# zsh completion for velmora. Installed as _velmora in a directory on $fpath; the body of this
# file is the completion function.

# The gateways that have a session, read from the keys of "sessions" in credentials.json.
# Only the key lines are matched; no session member is ever read.
(( $+functions[_velmora_gateways] )) ||
_velmora_gateways() {
  local home
  if [[ -n ${VELMORA_HOME-} ]]; then
    home=$VELMORA_HOME
  elif [[ -n ${XDG_CONFIG_HOME-} ]]; then
    home=$XDG_CONFIG_HOME/velmora
  else
    home=${HOME:-.}/.config/velmora
  fi
  local file=$home/credentials.json
  [[ -r $file ]] || return 0
  # The file is written with sessions' keys at exactly four spaces of indentation.
  sed -n -E 's/^    "([^"\\]*)": \{$/\1/p' -- "$file" 2>/dev/null
}

local -a commands with_help options gateways
# The commands with a help of their own, for "velmora help <command>".
with_help=(enroll unenroll login status models logout token otel-headers)
commands=($with_help help version)

if [[ ${words[CURRENT-1]} == --gateway ]]; then
  gateways=(${(f)"$(_velmora_gateways)"})
  compadd -- $gateways
  return
fi
if (( CURRENT == 2 )); then
  compadd -- $commands --help --version
  return
fi

case ${words[2]} in
  login) options=(--gateway --no-browser) ;;
  enroll) options=(--gateway --no-browser --global) ;;
  unenroll) options=(--global) ;;
  token|otel-headers|models) options=(--gateway) ;;
  logout) options=(--gateway --all) ;;
  status) options=(--json) ;;
esac
if [[ $PREFIX == -* ]]; then
  compadd -- $options --help
elif [[ ${words[2]} == help ]]; then
  (( CURRENT == 3 )) && compadd -- $with_help
elif [[ ${words[2]} == (login|enroll) ]]; then
  gateways=(${(f)"$(_velmora_gateways)"})
  compadd -- $gateways
fi
