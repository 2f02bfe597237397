#!/usr/bin/env bash
# Every program (the arguments after the pages' folder) has its page, each
# page has the sections a reader looks for, and groff renders each without a
# single warning.
set -u
dir=$1
shift
pages=(orvolink.7 orvolink-bridge.7)
for program in "$@"; do pages+=("$program.1"); done
command -v groff >/dev/null ||
    { echo "FAIL: groff is missing: install groff-base (the README's set-up line names it)"; exit 1; }
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for page in "${pages[@]}"; do
    file=$dir/$page
    if [[ ! -f $file ]]; then
        fail "$page is missing"
        continue
    fi
    warnings=$(groff -man -ww -z "$file" 2>&1)
    [[ -z $warnings ]] || fail "$page: $warnings"
    grep -q '@[A-Z_]*@' "$file" && fail "$page: a placeholder was left unfilled"
    sections=("NAME" "DESCRIPTION" "ENVIRONMENT" "FILES" "SEE ALSO")
    [[ $page == *.1 ]] && sections+=("SYNOPSIS" "EXIT STATUS" "EXAMPLES")
    for section in "${sections[@]}"; do
        grep -q "^\.SH \"\?$section\"\?\$" "$file" || fail "$page has no $section section"
    done
done

if ((failures > 0)); then
    echo "$failures man page checks failed"
    exit 1
fi
echo "man pages: all render without a warning"
