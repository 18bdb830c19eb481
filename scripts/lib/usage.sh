# SPDX-License-Identifier: MIT
# For the scripts' command lines: -h or --help prints the script's usage line and the comment at its top, before
# anything is installed or built; an argument that must be a whole number and is none is refused in one line with
# status 2, before anything is installed or built.

# answer_help USAGE ARGUMENT...: when an argument before any -- is -h or --help, prints USAGE and the script's
# header comment and exits 0.
answer_help() {
    local usage=$1 argument
    shift
    for argument in "$@"; do
        case $argument in
        --) return 0 ;;
        -h | --help)
            echo "$usage"
            echo
            # The comment under the licence line, without its '# '.
            sed -n '3,$ { /^#/!q; s/^# \{0,1\}//; p }' "$0"
            exit 0
            ;;
        esac
    done
}

# require_whole WHAT VALUE LEAST: VALUE is a whole number in decimal of at least LEAST, or the script stops with
# status 2 and one line naming WHAT (the value shown with unprintable bytes as '?').
require_whole() {
    local name
    name="scripts/$(basename "$0")"
    if ! [[ $2 =~ ^[0-9]{1,15}$ ]] || ((10#$2 < $3)); then
        echo "$name: $1: '${2//[^[:print:]]/?}' is not a whole number of at least $3 (see $name --help)" >&2
        exit 2
    fi
}
