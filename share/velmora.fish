# fish completion for velmora

# The gateways that have a session, read from the keys of "sessions" in credentials.json.
# Only the key lines are matched; no session member is ever read.
function __velmora_gateways
    set -l home
    if test -n "$VELMORA_HOME"
        set home $VELMORA_HOME
    else if test -n "$XDG_CONFIG_HOME"
        set home $XDG_CONFIG_HOME/velmora
    else
        set home $HOME/.config/velmora
    end
    set -l file $home/credentials.json
    test -r $file; or return 0
    # The file is written with sessions' keys at exactly four spaces of indentation.
    sed -n -E 's/^    "([^"\\\\]*)": \{$/\1/p' -- $file 2>/dev/null
end

# The commands with a help of their own, for "velmora help <command>".
set -l __velmora_with_help enroll unenroll login status models logout token otel-headers
set -l __velmora_commands $__velmora_with_help help version

complete -c velmora -f
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a enroll -d 'sign in if needed, then point Claude Code at the gateway'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a unenroll -d 'undo enroll: put back what it changed'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a login -d 'sign in through the gateway\'s device grant'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a status -d 'sessions, their expiry, and what Claude Code points at'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a models -d 'the models the gateway serves this identity'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a logout -d 'forget the session'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a token -d 'print a fresh session token'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a otel-headers -d 'print the OTLP export headers'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a help -d 'the usage text, or a command\'s own help'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -a version -d 'the version'
complete -c velmora -l help -s h -d 'the usage text; after a command, its own help'
complete -c velmora -n "not __fish_seen_subcommand_from $__velmora_commands" -l version -s V -d 'the version'

complete -c velmora -n "__fish_seen_subcommand_from login enroll token otel-headers models logout" -l gateway -x -a "(__velmora_gateways)" -d 'which gateway'
complete -c velmora -n "__fish_seen_subcommand_from login enroll" -l no-browser -d 'print the sign-in link instead of opening it'
complete -c velmora -n "__fish_seen_subcommand_from enroll unenroll" -l global -d 'edit Claude Code\'s settings.json'
complete -c velmora -n "__fish_seen_subcommand_from logout" -l all -d 'forget every session'
complete -c velmora -n "__fish_seen_subcommand_from status; and not __fish_seen_subcommand_from help" -l json -d 'one JSON object instead of the report'
# The gateway URL that login and enroll take as their argument.
complete -c velmora -n "__fish_seen_subcommand_from login enroll; and not __fish_seen_subcommand_from help" -a "(__velmora_gateways)"
# The command whose help to show.
complete -c velmora -n "__fish_seen_subcommand_from help; and not __fish_seen_subcommand_from $__velmora_with_help" -a "$__velmora_with_help"
