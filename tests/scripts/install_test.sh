#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/demo and scripts/test on a machine where packages are missing, with fake dpkg-query, apt-get, apt-cache,
# id, sudo and cmake on a PATH that holds nothing else but the tools the scripts use: --help answers before any
# install or build; a user without sudo, or with a sudo that wants a password and no terminal to type it at, gets one
# line saying what to run (never sudo's own message) and nothing is installed; root and a password-less sudo
# install, then build. Each case in a copy of the scripts, so that no real build folder is seen.
# Usage: install_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=$((failed + 1))
}

# The tools the scripts use, and nothing else from the machine (no sudo).
mkdir "$work/tools" "$work/fake"
for tool in bash env dirname basename cat grep sed awk wc tr sort head realpath; do
    ln -s "$(command -v "$tool")" "$work/tools/$tool" || fail "no $tool on this machine"
done
calls=$work/calls # every call of a fake, one a line
cat >"$work/fake/dpkg-query" <<'FAKE'
#!/bin/sh
exit 1
FAKE
cat >"$work/fake/apt-get" <<FAKE
#!/bin/sh
echo "apt-get \$*" >>"$calls"
if [ "\$1" = --simulate ]; then
    shift 2
    for p in "\$@"; do case \$p in -*) ;; *) echo "Inst \$p (1.0 Debian:12/stable [amd64])" ;; esac; done
fi
FAKE
cat >"$work/fake/apt-cache" <<FAKE
#!/bin/sh
shift # show
for p in "\$@"; do case \$p in -*) ;; *) printf 'Package: %s\nSize: 2000000\nInstalled-Size: 5000\n\n' "\$p" ;; esac; done
FAKE
cat >"$work/fake/id" <<'FAKE'
#!/bin/sh
echo "$FAKE_UID"
FAKE
cat >"$work/fake/cmake" <<FAKE
#!/bin/sh
echo "cmake \$*" >>"$calls"
exit 7
FAKE
cat >"$work/sudo" <<FAKE
#!/bin/sh
echo "sudo \$*" >>"$calls"
if [ "\$*" = "-n true" ]; then [ "\$FAKE_SUDO" != password ]; exit; fi
[ "\$FAKE_SUDO" = refuses ] && { echo "sudo: ncuser may not run apt-get" >&2; exit 1; }
[ "\$1" = -n ] && shift
exec "\$@"
FAKE
chmod +x "$work/fake/"* "$work/sudo"

# run NAME SCRIPT UID SUDO ARGUMENT...: runs the script in a fresh copy of the scripts, stdin not a terminal;
# SUDO is none, password, passwordless or refuses (lets the user ask, then refuses the command). Sets status, out, err, called.
run() {
    local name=$1 script=$2 uid=$3 sudo=$4
    shift 4
    local tree=$work/$name
    mkdir -p "$tree/scripts/lib" "$tree/bin"
    cp "$source_dir/scripts/$script" "$tree/scripts/"
    cp "$source_dir/scripts/lib/packages.sh" "$tree/scripts/lib/"
    cp "$source_dir/CMakeLists.txt" "$tree/"
    [ "$sudo" = none ] || ln -s "$work/sudo" "$tree/bin/sudo"
    : >"$calls"
    status=0
    FAKE_UID=$uid FAKE_SUDO=$sudo PATH="$work/fake:$tree/bin:$work/tools" \
        "$tree/scripts/$script" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
    out=$(cat "$work/out")
    err=$(cat "$work/err")
    called=$(cat "$calls")
}
# expect CASE CONDITION-DESCRIPTION TEST...: the test holds, or the case fails with what the script printed
expect() {
    local what=$1
    shift
    "$@" || fail "$case: $what (status $status; stdout: $out; stderr: $err; calls: $(tr '\n' ';' <<<"$called"))"
}
installs() { grep -q '^\(sudo -n \)\{0,1\}\(env DEBIAN_FRONTEND=noninteractive \)\{0,1\}apt-get install' <<<"$called"; }
updates() { grep -q 'apt-get update' <<<"$called"; }
builds() { grep -q '^cmake' <<<"$called"; }
one_line() { [ "$(grep -c . <<<"$err")" -eq 1 ]; }

for help in --help -h; do
    case="demo $help, packages missing, no sudo"
    run help demo 1000 none "$help"
    expect "exits 0" [ "$status" -eq 0 ]
    expect "prints the usage and where proxsteer-sim's options are" \
        grep -q 'Usage: scripts/demo.*man -l man/proxsteer-sim.1' <<<"$(tr '\n' ' ' <<<"$out")"
    expect "installs and builds nothing" [ -z "$called" ]
done
case="demo --version, not built"
run version demo 1000 none --version
expect "prints the version" grep -qx 'proxsteer [0-9.]* (not built yet)' <<<"$out"
expect "installs and builds nothing" [ -z "$called" ]

case="demo as a user without sudo"
run nosudo demo 1000 none
expect "exits 2" [ "$status" -eq 2 ]
expect "says in one line what to run" one_line
expect "names root, sudo and the apt-get command" \
    grep -q '^scripts/demo: needs root to install cmake .*: run it as root, or install sudo, or install them yourself: apt-get install cmake .*nlohmann-json3-dev$' <<<"$err"
expect "says first what and how much it installs" \
    grep -q '^== scripts/demo installs cmake .* (with what they need: 13 packages, about 26 MB to download and 67 MB on disk)$' <<<"$out"
expect "installs only what the demo builds and runs" bash -c '! grep -Eq "mingw|clang-format|tmux|libgtest" <<<"$0"' "$err"
expect "never runs sudo" bash -c '! grep -q "command not found" <<<"$0"' "$err"
expect "installs nothing" bash -c '! grep -q "apt-get \(update\|install\)" <<<"$0"' "$called"
expect "builds nothing" bash -c '! grep -q "^cmake" <<<"$0"' "$called"

case="demo as a user whose sudo wants a password, no terminal"
run password demo 1000 password
expect "exits 2" [ "$status" -eq 2 ]
expect "says in one line what to run" one_line
expect "explains why sudo is not used" grep -q 'sudo would ask for a password with no terminal.*run it from a terminal, or as root' <<<"$err"
expect "asks sudo only whether it needs a password" [ "$(grep '^sudo' <<<"$called")" = "sudo -n true" ]
expect "installs and builds nothing" bash -c '! grep -q "apt-get \(update\|install\)\|^cmake" <<<"$0"' "$called"

case="demo as a user with a password-less sudo, no terminal"
run passwordless demo 1000 passwordless
expect "installs with sudo -n" grep -q '^sudo -n env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends cmake ' <<<"$called"
expect "updates first with sudo -n" grep -q '^sudo -n apt-get update' <<<"$called"
expect "then builds (the fake cmake's status)" builds
expect "stops at the failed build with cmake's status" [ "$status" -eq 7 ]

case="demo as a user whom sudo refuses"
run refuses demo 1000 refuses
expect "exits 2" [ "$status" -eq 2 ]
expect "shows sudo's reason, then what to do as root" \
    [ "$err" = "$(printf '%s\n%s' 'sudo: ncuser may not run apt-get' "scripts/demo: could not install cmake make g++ pkg-config libusb-1.0-0-dev libncurses-dev umockdev libumockdev-dev libumockdev0 libglib2.0-dev libcli11-dev libcairo2-dev nlohmann-json3-dev (above: why); as root: apt-get update && apt-get install -y cmake make g++ pkg-config libusb-1.0-0-dev libncurses-dev umockdev libumockdev-dev libumockdev0 libglib2.0-dev libcli11-dev libcairo2-dev nlohmann-json3-dev")" ]
expect "builds nothing" bash -c '! grep -q "^cmake" <<<"$0"' "$called"

case="demo as root, no sudo"
run root demo 0 none
expect "installs directly" grep -q '^apt-get install -y -q --no-install-recommends cmake ' <<<"$called"
expect "updates first" updates
expect "then builds" builds
expect "never calls sudo" bash -c '! grep -q "^sudo" <<<"$0"' "$called"

case="test as a user without sudo"
run test test 1000 none
expect "exits 2" [ "$status" -eq 2 ]
expect "says in one line what to run, the tests' packages included" \
    grep -q '^scripts/test: needs root to install cmake .*libgtest-dev tmux clang-format.*: run it as root' <<<"$err"
expect "builds nothing" bash -c '! grep -q "^cmake" <<<"$0"' "$called"

if [ "$failed" -ne 0 ]; then
    echo "$failed checks failed" >&2
    exit 1
fi
echo "install checks passed"
