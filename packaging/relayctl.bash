# bash completion for relayctl                             -*- shell-script -*-
#
# Completes relayctl's options, its commands (the upper-case names too,
# once an upper-case letter is typed), the serial ports for --port, files
# for --file and --config, relay numbers for on, off, pulse and cycle, and the frame commands' names
# for send. Plain bash: bash-completion loads it when it is installed, but
# its helpers are not needed.

# The serial devices there are, before anything is typed; then any path.
_relayctl_ports() {
    local cur=$1 dev
    if [[ -z $cur ]]; then
        for dev in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*; do
            [[ -e $dev ]] && COMPREPLY+=("$dev")
        done
    else
        _relayctl_files "$cur"
    fi
}

_relayctl_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

_relayctl() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local options="--port --simulate --json --quiet --wait --wait-quiet --file --config --list --help --version -p -s -j -q -h"
    local commands="setup on off all-on all-off toggle set status set-options options send pulse cycle sleep help"
    local aliases="SETUP TOGGLE SET_PORT GET_PORT SET_OPTION GET_OPTION"
    local frames="NO_OPERATION SETUP GET_PORT SET_PORT GET_OPTION SET_OPTION SET_SINGLE DEL_SINGLE TOGGLE"
    COMPREPLY=()

    # --port=VALUE: bash splits the word at "=" when COMP_WORDBREAKS has it.
    if [[ $prev == "=" && COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [[ $cur == --*=* ]]; then
        prev=${cur%%=*}
        cur=${cur#*=}
    fi
    case $prev in
        --port | -p)
            _relayctl_ports "$cur"
            return
            ;;
        --file | --config)
            _relayctl_files "$cur"
            return
            ;;
        --simulate | -s)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # The words before this one that are neither options nor their values:
    # the command and its arguments so far.
    local words=() i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --port | -p | --simulate | -s | --file | --config)
                [[ ${COMP_WORDS[i + 1]} == "=" ]] && ((i++))
                ((i++))
                ;;
            --wait)
                # Its value only glued on: --wait=5.
                [[ ${COMP_WORDS[i + 1]} == "=" ]] && ((i += 2))
                ;;
            =) ;;
            --) ;;
            -?*) ;;
            *) words+=("$word") ;;
        esac
    done

    if ((${#words[@]} == 0)); then
        if [[ $cur == [A-Z]* ]]; then
            COMPREPLY=($(compgen -W "$aliases" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi
    case ${words[0]}:${#words[@]} in
        on:2 | off:2 | pulse:2 | cycle:2) COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8" -- "$cur")) ;;
        send:1) COMPREPLY=($(compgen -W "$frames" -- "$cur")) ;;
        help:1) COMPREPLY=($(compgen -W "$commands" -- "$cur")) ;;
    esac
}
complete -F _relayctl relayctl
