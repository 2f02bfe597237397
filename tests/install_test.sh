#!/usr/bin/env bash
# `cmake --install` lays the kit out under a prefix as a Linux system
# expects it, and the installed programs (the arguments after the build
# folder) run.
set -u
build=$1
shift
programs=("$@")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }

failures=0
expected=(share/man/man7/orvolink.7 share/man/man7/orvolink-bridge.7 share/doc/orvolink/README.md
    share/doc/orvolink/wire.md share/doc/orvolink/bridge.md share/doc/orvolink/LICENSE)
# ORVO_BRIDGE_HEX is set when the build made the bridge's firmware.
[[ -n ${ORVO_BRIDGE_HEX:-} ]] && expected+=(share/orvolink/bridge/orvobridge.hex)
for program in "${programs[@]}"; do
    expected+=("bin/$program" "share/man/man1/$program.1" "share/bash-completion/completions/$program")
done
for path in "${expected[@]}"; do
    [[ -f $prefix/$path ]] || { echo "FAIL: $path is not installed"; failures=$((failures + 1)); }
done
for program in "${programs[@]}"; do
    [[ $("$prefix/bin/$program" --version | head -n 1) == "$program (orvolink) "* ]] ||
        { echo "FAIL: the installed $program does not answer --version"; failures=$((failures + 1)); }
done
unexpected=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort |
    comm -23 - <(printf '%s\n' "${expected[@]}" | sort))
[[ -z $unexpected ]] || { echo "FAIL: installed but not expected: $unexpected"; failures=$((failures + 1)); }

if ((failures > 0)); then
    echo "$failures install checks failed"
    exit 1
fi
echo "install: the tree is complete"
