#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Loads each bash completion script in bash, checks that it registers its function for its command, and calls the
# function with COMP_WORDS set as bash would: options, built-in arenas, files, signals, the program after --.
# Usage: completion_test.sh COMPLETION_DIR BIN_DIR (the built tools, put on PATH so that their --help is read).
set -uo pipefail
export LC_ALL=C # sort order
completions=$(realpath "$1")
PATH="$(realpath "$2"):$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" && touch run.json runs-1.jsonl script.txt librule.so mine.py rec.csv && mkdir arenas peek
failed=0

# complete COMMAND WORD...: the completions of the last word (a cursor at its end), one a line, sorted.
complete_words() {
    local command=$1
    shift
    COMP_WORDS=("$command" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local function
    function=$(complete -p "$command" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
    "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
# expect 'WORDS' "EXPECTED LINES" COMMAND WORD...: the completions are exactly these (newline-separated, sorted)
expect() {
    local expected=$1 got
    shift
    got=$(complete_words "$@")
    if [ "$got" != "$expected" ]; then
        echo "FAILED: '$*<TAB>' completes to [$(tr '\n' ' ' <<<"$got")], not [$(tr '\n' ' ' <<<"$expected")]" >&2
        failed=$((failed + 1))
    fi
}
# expect_has "WORD" COMMAND WORD...: the completions include WORD
expect_has() {
    local want=$1
    shift
    if ! complete_words "$@" | grep -qx -- "$want"; then
        echo "FAILED: '$*<TAB>' does not offer $want: [$(complete_words "$@" | tr '\n' ' ')]" >&2
        failed=$((failed + 1))
    fi
}

for tool in proxsteer proxsteer-station proxsteer-sim proxsteer-replay; do
    # shellcheck disable=SC1090
    . "$completions/$tool" || { echo "FAILED: $completions/$tool does not load" >&2; failed=$((failed + 1)); }
    complete -p "$tool" >/dev/null 2>&1 || { echo "FAILED: $tool has no completion after loading" >&2; failed=$((failed + 1)); }
    # The long options the tool's --help has a row for (not a --name its descriptions mention) are offered after
    # "--", and nothing else: so too from the script's own list, when the tool cannot be run.
    options=$("$tool" --help | grep -oE -- '^  (-[a-zA-Z], )?--[a-z][-a-z]*' | sed 's/.*--/--/' | sort -u)
    least=10 # proxsteer-replay has three
    [ "$tool" = proxsteer-replay ] && least=3
    [ "$(wc -l <<<"$options")" -ge "$least" ] || { echo "FAILED: $tool --help has few option rows" >&2; failed=$((failed + 1)); }
    expect "$options" "$tool" --
    (PATH=/usr/bin:/bin && expect "$options" "$tool" -- && exit "$failed") || failed=$((failed + 1))
done
# What a tool's help mentions of another tool is not offered: proxsteer-sim takes no --serial nor --watch.
for option in --serial --watch --each; do
    if complete_words proxsteer-sim -- | grep -qx -- "$option"; then
        echo "FAILED: proxsteer-sim offers $option, which it refuses" >&2
        failed=$((failed + 1))
    fi
done

# proxsteer
expect $'--reconnect\n--record' proxsteer --rec
expect $'run.json\nruns-1.jsonl' proxsteer --record ru
expect $'run.json\nruns-1.jsonl' proxsteer --record = ru # --record=ru, split at '=' by bash
expect "" proxsteer --addresses 0C
rules=$(proxsteer --help | sed -n 's/.*built-in rules\{0,1\} (\([^)]*\)).*/\1/p' | tr -d ,)
[ -n "$rules" ] || { echo "FAILED: proxsteer --help names no built-in rule" >&2; failed=$((failed + 1)); }
for rule in $rules; do expect_has "$rule" proxsteer --rule ""; done
expect_has "librule.so" proxsteer --rule ""     # a rule of one's own
expect_has "mine.py" proxsteer --rule ""        # a rule in Python
expect_has "peek" proxsteer --rule ""           # a folder on the way to one
expect "" proxsteer --rule run                  # not any file: a shared object
# proxsteer-station
expect $'INT\nTERM' proxsteer-station --signal ""
expect "script.txt" proxsteer-station --script scr
expect "" proxsteer-station -s scr # no short option: -s is proxsteer-sim's --seed
expect "--deny-access" proxsteer-station --den
expect_has "bash" proxsteer-station --packets 3 -- ba # the program after --
expect "script.txt" proxsteer-station -- sh scr       # then what the program takes: files for one without completion
expect $'--reconnect\n--record' proxsteer-station -- proxsteer --rec # proxsteer's own options for proxsteer
expect "" proxsteer-station -- ./bin/proxsteer scr                    # which takes no file (found by its name)
# proxsteer-sim
expect $'corridor' proxsteer-sim --arena c
expect $'peek\npillars' proxsteer-sim -a p # the short option too: an arena and a folder
for arena in $(proxsteer-sim --help | sed -n 's/.*A built-in arena (\([^)]*\)).*/\1/p' | tr -d ,); do
    expect_has "$arena" proxsteer-sim --arena ""
done
expect_has "run.json" proxsteer-sim --arena ""  # an arena file
expect_has "arenas" proxsteer-sim --arena ""    # a folder on the way to one
expect $'run.json\nruns-1.jsonl' proxsteer-sim --json ru
expect $'run.json\nruns-1.jsonl' proxsteer-sim --summarize run.json ru # every file after --summarize
expect $'--seed\n--seeds' proxsteer-sim --summarize run.json --see # an option ends the files
expect "" proxsteer-sim --seeds 1-
expect $'1\n2\n3\n4' proxsteer-sim --robots ""
expect $'run.json\nruns-1.jsonl' proxsteer-sim --replay ru
expect "" proxsteer-replay ru # a recording: CSV files and folders only
expect "rec.csv" proxsteer-replay re
expect $'run.json\nruns-1.jsonl' proxsteer-replay --output ru # the page: any name
expect "--output" proxsteer-replay --ou
# After --: the program, then what it takes (proxsteer's options and rules after -- proxsteer).
expect_has "bash" proxsteer-sim --seconds 3 -- ba
expect "--each" proxsteer-sim --seeds 1-3 -- proxsteer --ea
expect "--each" proxsteer-sim -- "$(command -v proxsteer)" --ea
for rule in $rules; do expect_has "$rule" proxsteer-sim -- proxsteer --each --rule ""; done
expect $'run.json\nruns-1.jsonl' proxsteer-sim -- sh ru

if [ "$failed" -ne 0 ]; then
    echo "$failed completion checks failed" >&2
    exit 1
fi
echo "completion checks passed"
