# bash completion for the orvolink kit: kadrix, peloran, movret, orvosim and
# orvoprobe.  Installed once under each program's name, so that
# bash-completion finds it whichever is completed first.

# Where the kernel lists the parallel ports.
_orvolink_parport_dir=/proc/sys/dev/parport

# orvosim's options, one line each, with what their value is: "file" for a
# file name, "-" for an option without a value, else the values to offer.
declare -gA _orvosim_options=(
    [--save]=file
    [--keep-invalid]=-
    [--first-wait]="0 60"
    [--reply4]=00560000
    [--reply8]=0056000000560000
    [--timeout]="60 0"
    [--grace]="200 0"
    [--pace]="0 5 50"
    # The faults: tools/write_completion.cpp writes in their lines from device/fault_syntax.cpp.
)

# The ports the kernel knows: each base address in hexadecimal (base-addr
# holds it in decimal) and each device node.
_orvolink_ports()
{
    local entry base rest
    for entry in "$_orvolink_parport_dir"/parport*; do
        [[ -r $entry/base-addr ]] || continue
        read -r base rest <"$entry/base-addr" && [[ $base =~ ^[0-9]+$ ]] &&
            printf '0x%x\n' "$base"
        printf '/dev/%s\n' "${entry##*/}"
    done
}

# The word being completed, the one before and its position, with a ':'
# kept inside its word: bash splits "packet:1" there (COMP_WORDBREAKS), and
# bash-completion puts it back together.
_orvolink_words()
{
    _get_comp_words_by_ref -n : cur prev cword
}

_orvolink_files()
{
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$1"))
}

# --help and --version, offered where the first argument starts with a dash.
_orvolink_first()
{
    if [[ $1 == -* ]]; then
        COMPREPLY=($(compgen -W '--help --version' -- "$1"))
    else
        _orvolink_files "$1"
    fi
}

# kadrix and peloran: a file, then a port.
_orvolink_sender()
{
    local cur prev cword
    _orvolink_words
    COMPREPLY=()
    case $cword in
        1) _orvolink_first "$cur" ;;
        2) COMPREPLY=($(compgen -W "$(_orvolink_ports)" -- "$cur")) ;;
    esac
}

# movret: the container, then the image.
_orvolink_movret()
{
    local cur prev cword
    _orvolink_words
    COMPREPLY=()
    case $cword in
        1) _orvolink_first "$cur" ;;
        2) _orvolink_files "$cur" ;;
    esac
}

_orvolink_orvosim()
{
    local cur prev cword
    _orvolink_words
    COMPREPLY=()
    if ((cword > 1)) && [[ -n ${_orvosim_options[$prev]-} && ${_orvosim_options[$prev]} != - ]]; then
        if [[ ${_orvosim_options[$prev]} == file ]]; then
            _orvolink_files "$cur"
        else
            COMPREPLY=($(compgen -W "${_orvosim_options[$prev]}" -- "$cur"))
            # Bash puts back only what follows the last ':' of the word.
            __ltrim_colon_completions "$cur"
        fi
    elif [[ $cur == -* ]]; then
        local words=${!_orvosim_options[*]}
        ((cword == 1)) && words+=" --help --version"
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    else
        _orvolink_files "$cur"
    fi
}

_orvolink_orvoprobe()
{
    local cur prev cword
    _orvolink_words
    COMPREPLY=()
    if [[ $cur == -* ]]; then
        local words=--device
        ((cword == 1)) && words+=" --help --version"
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$(_orvolink_ports)" -- "$cur"))
    fi
}

complete -F _orvolink_sender kadrix peloran
complete -F _orvolink_movret movret
complete -F _orvolink_orvosim orvosim
complete -F _orvolink_orvoprobe orvoprobe
