# bash completion for sstp-tavro: commands, their options, and the names of
# the user's saved configurations (from `sstp-tavro list`).

_sstp_tavro_names() {
    # `list` prints "NAME  ID  SERVER  STATUS"; names may hold spaces, the
    # id is a UUID.
    local socketOption=()
    [[ -n $socket ]] && socketOption=(--socket "$socket")
    sstp-tavro "${socketOption[@]}" list 2>/dev/null |
        sed -nE 's/^(.*)  [0-9A-Fa-f]{8}-[0-9A-Fa-f-]{27}  .*$/\1/p'
}

_sstp_tavro() {
    local cur prev words cword
    _init_completion -n = || return

    local commands="list add edit remove up down status log"
    local profile="--server --user --route --dns-domain --ca --insecure --mtu --hold-time --no-reconnect --from --password-stdin
        --proxy --proxy-user --no-proxy --proxy-password-stdin --block-outside --no-block-outside
        --allow-local-networks --no-allow-local-networks"
    local socket="" command="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --socket) socket=${words[i + 1]} ;;
            --socket=*) socket=${words[i]#--socket=} ;;
            -*) ;;
            *) if [[ -z $command && ${words[i - 1]} != --socket ]]; then command=${words[i]}; fi ;;
        esac
    done

    case $prev in
        --socket|--ca|--from) _filedir; return ;;
        --server|--user|--route|--dns-domain|--mtu|--hold-time|--proxy|--proxy-user) return ;;
    esac

    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--socket --help" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options=""
    case $command in
        add) options="$profile" ;;
        edit) options="$profile --secure --reconnect --password-prompt" ;;
        up) options="--no-wait" ;;
        status) options="--json" ;;
        log) options="--follow" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
        return
    fi
    case $command in
        edit|remove|up|down|status|log)
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(_sstp_tavro_names)" -- "$cur"))
            # A name with spaces goes in quoted.
            COMPREPLY=("${COMPREPLY[@]// /\\ }")
            ;;
    esac
} &&
    complete -F _sstp_tavro sstp-tavro
