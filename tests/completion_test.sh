#!/usr/bin/env bash
# The bash completion offers, word by word, what each program takes; the
# ports come from a stand-in for /proc/sys/dev/parport.  It runs on the
# helpers of bash-completion, as it does in a user's shell.
set -u
export LC_ALL=C
source /usr/share/bash-completion/bash_completion ||
    { echo "FAIL: bash-completion is missing: install it (the README's set-up line names it)"; exit 1; }
source "$1" || exit 1

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/parport/parport0" "$root/parport/parport1" "$root/parport/default" "$root/files"
printf '888\t1912\n' >"$root/parport/parport0/base-addr"
printf '53264\n' >"$root/parport/parport1/base-addr"
touch "$root/files/image.orx" "$root/files/upgrade.xxu"
cd "$root/files" || exit 1
_orvolink_parport_dir=$root/parport

failures=0
# expect EXPECTED COMMAND WORD...: completes the last word.
expect() {
    local expected=$1
    shift
    COMP_LINE="$*"
    expect_split "$expected" "$@"
}

# expect_split EXPECTED COMMAND WORD...: the words as bash hands them over,
# in COMP_WORDS, for the line in COMP_LINE.
expect_split() {
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_POINT=${#COMP_LINE}
    local registered
    registered=$(complete -p "$1") || { echo "FAIL: no completion for $1"; failures=$((failures + 1)); return; }
    local function=${registered#*-F }
    function=${function%% *}
    COMPREPLY=()
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    if [[ $got != "$expected" ]]; then
        echo "FAIL: $* -> '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

ports="/dev/parport0 /dev/parport1 0x378 0xd010"
for sender in kadrix peloran; do
    expect "image.orx upgrade.xxu" $sender ""
    expect "--help --version" $sender -
    expect "$ports" $sender image.orx ""
    expect "0x378" $sender image.orx 0x3
    expect "/dev/parport1" $sender image.orx /dev/parport1
    expect "" $sender image.orx 0x378 ""
done
expect "upgrade.xxu" movret up
expect "--help --version" movret --
expect "image.orx upgrade.xxu" movret upgrade.xxu ""
expect "" movret upgrade.xxu image.orx ""
expect "--first-wait --grace --help --keep-invalid --noise --pace --reply-length --reply4 --reply8 --save --slow-bits --stall --stuck-line --timeout --vanish --version" orvosim --
expect "--first-wait --grace --keep-invalid --noise --pace --reply-length --reply4 --reply8 --save --slow-bits --stall --stuck-line --timeout --vanish" orvosim --save received --
expect "image.orx" orvosim --save im
expect "00560000" orvosim --reply4 ""
expect "0056000000560000" orvosim --reply8 ""
expect "0 60" orvosim --timeout ""
expect "0 200" orvosim --grace ""
expect "packet:1,both packet:1,one packet:1,zero" orvosim --stuck-line ""
expect "image.orx upgrade.xxu" orvosim --timeout 1 ""
# A value with a colon, which bash splits into words of its own: what is
# offered completes the word after the colon.
COMP_LINE="orvosim --stall packet:"
expect_split "1" orvosim --stall packet : ""
COMP_LINE="orvosim --stuck-line packet:1,"
expect_split "1,both 1,one 1,zero" orvosim --stuck-line packet : 1,
COMP_LINE="orvosim --vanish byte:0 --st"
expect_split "--stall --stuck-line" orvosim --vanish byte : 0 --st
COMP_LINE="orvosim --vanish byte:0 "
expect_split "image.orx upgrade.xxu" orvosim --vanish byte : 0 ""
expect "--device --help --version" orvoprobe -
expect "--device" orvoprobe 0x378 -
expect "$ports" orvoprobe --device ""
expect "0xd010" orvoprobe 0xd

# A machine without parallel ports: nothing to offer for a port.
_orvolink_parport_dir=$root/none
expect "" kadrix image.orx ""
expect "" orvoprobe ""

if ((failures > 0)); then
    echo "$failures completion cases failed"
    exit 1
fi
echo "completion: all cases passed"
