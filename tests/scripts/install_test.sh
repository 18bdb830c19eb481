#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/demo and scripts/test on a machine where packages are missing, with fake dpkg-query, apt-get, apt-cache,
# id, sudo, cmake and ctest on a PATH that holds nothing else but the tools the scripts use: --help answers before
# any install or build; a user without sudo, or with a sudo that wants a password and no terminal to type it at, gets
# one line saying what to run as root (never sudo's own message) and nothing is installed; root and a password-less
# sudo install, then build; the test's builds are always configured with their tests; the demo's defaults (four
# robots on the rule eight) give way to what its arguments set; a build folder another user made stops either
# script before it installs or builds anything. Each case in a copy of the scripts, so that no real build folder is
# seen. The other scripts (bench, soak, fuzz, the tables, the package test) answer --help and refuse a number that is
# none before they install or build anything. Last, the real cmake asked for the tests without GoogleTest stops with
# a line naming it.
# Usage: install_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
chmod 755 "$work" # the case of another user's build folder runs as nobody when this runs as root
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=$((failed + 1))
}

# The tools the scripts use, and nothing else from the machine (no sudo).
mkdir "$work/tools" "$work/fake"
for tool in bash env dirname basename cat grep sed awk wc tr sort head realpath find stat; do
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
# cmake and ctest end with FAKE_BUILD (7 unless a case sets it); ctest -N counts 5 tests.
cat >"$work/fake/cmake" <<FAKE
#!/bin/sh
echo "cmake \$*" >>"$calls"
exit "\${FAKE_BUILD:-7}"
FAKE
cat >"$work/fake/ctest" <<FAKE
#!/bin/sh
echo "ctest \$*" >>"$calls"
case " \$* " in *" -N "*) echo "Total Tests: 5" ;; esac
exit "\${FAKE_BUILD:-7}"
FAKE
cat >"$work/fake/nproc" <<'FAKE'
#!/bin/sh
echo 2
FAKE
# The browser test's package, which scripts/test installs from the npm registry.
cat >"$work/fake/npm" <<FAKE
#!/bin/sh
echo "npm \$*" >>"$calls"
FAKE
# The checks scripts/test runs before it builds, and the simulator the demo runs.
cat >"$work/fake-check" <<FAKE
#!/bin/sh
echo "\$(basename "\$0") \$*" >>"$calls"
FAKE
cat >"$work/fake-sim" <<FAKE
#!/bin/sh
echo "proxsteer-sim \$*" >>"$calls"
FAKE
cat >"$work/sudo" <<FAKE
#!/bin/sh
echo "sudo \$*" >>"$calls"
if [ "\$*" = "-n true" ]; then [ "\$FAKE_SUDO" != password ]; exit; fi
[ "\$FAKE_SUDO" = refuses ] && { echo "sudo: ncuser may not run apt-get" >&2; exit 1; }
[ "\$1" = -n ] && shift
exec "\$@"
FAKE
chmod +x "$work/fake/"* "$work/sudo" "$work/fake-check" "$work/fake-sim"

# run NAME SCRIPT UID SUDO ARGUMENT...: runs the script in a fresh copy of the scripts, stdin not a terminal;
# SUDO is none, password, passwordless or refuses (lets the user ask, then refuses the command). The tree may be
# prepared before (tree NAME); as_user, when set, is the command the script runs under. Sets status, out, err,
# called.
as_user=()
tree() {
    local tree=$work/$1
    mkdir -p "$tree/scripts/lib" "$tree/bin"
    cp "$source_dir/scripts/demo" "$source_dir/scripts/test" "$tree/scripts/"
    local other
    for other in bench soak fuzz mode-table arena-table package-test; do
        cp "$source_dir/scripts/$other" "$tree/scripts/"
    done
    cp "$source_dir/scripts/lib/"* "$tree/scripts/lib/"
    cp "$source_dir/CMakeLists.txt" "$tree/"
    mkdir -p "$tree/tests/replay"
    cp "$source_dir/tests/replay/package.json" "$tree/tests/replay/"
    for check in check-format check-tidy check-mingw; do ln -sf "$work/fake-check" "$tree/scripts/$check"; done
}
run() {
    local name=$1 script=$2 uid=$3 sudo=$4
    shift 4
    local tree=$work/$name
    [ -d "$tree" ] || tree "$name"
    [ "$sudo" = none ] || ln -sf "$work/sudo" "$tree/bin/sudo"
    : >"$calls"
    chmod 666 "$calls"
    status=0
    FAKE_UID=$uid FAKE_SUDO=$sudo PATH="$work/fake:$tree/bin:$work/tools" \
        "${as_user[@]}" "$tree/scripts/$script" "$@" </dev/null >"$work/out" 2>"$work/err" || status=$?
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
demo_list="cmake make g++ pkg-config libusb-1.0-0-dev libncurses-dev umockdev libumockdev-dev libumockdev0 libglib2.0-dev libcli11-dev libcairo2-dev nlohmann-json3-dev man-db"
as_root="as root: apt-get update \&\& apt-get install -y --no-install-recommends"

for help in --help -h; do
    case="demo $help, packages missing, no sudo"
    run "help$help" demo 1000 none "$help"
    expect "exits 0" [ "$status" -eq 0 ]
    expect "prints the usage, the demo's command and where proxsteer-sim's options are" \
        grep -q 'Usage: scripts/demo.*--robots 4 .*--each --rule eight.*man -l man/proxsteer-sim.1' <<<"$(tr '\n' ' ' <<<"$out")"
    expect "installs and builds nothing" [ -z "$called" ]
done
case="demo --version, not built"
run version demo 1000 none --version
expect "prints the version" grep -qx 'proxsteer [0-9.]* (not built yet)' <<<"$out"
expect "installs and builds nothing" [ -z "$called" ]

case="demo as a user without sudo"
run nosudo demo 1000 none
expect "exits 2" [ "$status" -eq 2 ]
expect "says in one line what root must run, the update included, and to run the demo again" \
    grep -q "^scripts/demo: installing needs root, and there is no sudo here: have root install them, then run scripts/demo again; $as_root $demo_list\$" <<<"$err"
expect "says in one line what to run" one_line
expect "says first what and how much it installs" \
    grep -q '^== scripts/demo installs cmake .* man-db (with what they need: 14 packages, about 28 MB to download and 72 MB on disk)$' <<<"$out"
expect "installs only what the demo builds and runs" bash -c '! grep -Eq "mingw|clang-format|tmux|libgtest" <<<"$0"' "$err"
expect "never runs sudo" bash -c '! grep -q "command not found" <<<"$0"' "$err"
expect "installs nothing" bash -c '! grep -q "apt-get \(update\|install\)" <<<"$0"' "$called"
expect "builds nothing" bash -c '! grep -q "^cmake" <<<"$0"' "$called"

case="demo as a user whose sudo wants a password, no terminal"
run password demo 1000 password
expect "exits 2" [ "$status" -eq 2 ]
expect "says in one line what to run" one_line
expect "explains why sudo is not used, and what root can run" \
    grep -q "sudo would ask for a password with no terminal.*run scripts/demo from a terminal, or have root install them first; $as_root cmake " <<<"$err"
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
    [ "$err" = "$(printf '%s\n%s' 'sudo: ncuser may not run apt-get' "scripts/demo: could not install them (above: why); as root: apt-get update && apt-get install -y --no-install-recommends $demo_list")" ]
expect "builds nothing" bash -c '! grep -q "^cmake" <<<"$0"' "$called"

case="demo as root, no sudo"
run root demo 0 none
expect "installs directly" grep -q '^apt-get install -y -q --no-install-recommends cmake ' <<<"$called"
expect "updates first" updates
expect "then builds" builds
expect "never calls sudo" bash -c '! grep -q "^sudo" <<<"$0"' "$called"

# The demo's own settings and what takes their place: ARGUMENTS, then what proxsteer-sim is given (P: the picture).
export FAKE_BUILD=0
demo_cases=(
    "|--robots 4 --seconds 60 --picture P -- build/bin/proxsteer --each --rule eight"
    "--arena corridor|--robots 4 --seconds 60 --picture P --arena corridor -- build/bin/proxsteer --each --rule eight"
    "-r2 -t 5 -- prog x|--picture P -r2 -t 5 -- prog x"
    "--addresses 0C80 --picture=x.png|--seconds 60 --addresses 0C80 --picture=x.png -- build/bin/proxsteer --each --rule eight"
    "--robots=3 --seconds=9 -o y.png|--robots=3 --seconds=9 -o y.png -- build/bin/proxsteer --each --rule eight"
    "--summarize runs.jsonl|--summarize runs.jsonl"
)
number=0
for demo_case in "${demo_cases[@]}"; do
    number=$((number + 1))
    arguments=${demo_case%%|*}
    case="demo ${arguments:-without arguments}, all installed"
    tree "defaults$number"
    mkdir -p "$work/defaults$number/build/bin"
    ln -s "$work/fake-sim" "$work/defaults$number/build/bin/proxsteer-sim"
    # shellcheck disable=SC2086 # the arguments are words
    run "defaults$number" demo 0 none $arguments
    wanted="proxsteer-sim ${demo_case#*|}"
    wanted=${wanted/ P / $work/defaults$number/build/proxsteer-sim.png }
    expect "runs $wanted" [ "$(grep '^proxsteer-sim' <<<"$called")" = "$wanted" ]
    expect "exits with the simulator's status" [ "$status" -eq 0 ]
    expect "builds the four programs that README says are in build/bin" \
        grep -q '^cmake --build build .*--target proxsteer proxsteer-sim proxsteer-station proxsteer-replay$' <<<"$called"
    expect "ends with how long each stage took" grep -q '^== scripts/demo took [0-9]* s: installing [0-9]* s, building [0-9]* s, running [0-9]* s' <<<"$out"
done
unset FAKE_BUILD

case="test as a user without sudo"
run test test 1000 none
expect "exits 2" [ "$status" -eq 2 ]
expect "says in one line what root must run, the tests' packages included" \
    grep -q "^scripts/test: installing needs root, .*; $as_root cmake .*libgtest-dev tmux clang-format" <<<"$err"
expect "builds nothing" bash -c '! grep -q "^cmake" <<<"$0"' "$called"

case="test as root, after a demo's configure without GoogleTest"
tree testroot
ln -s "$work/fake-check" "$work/testroot/bin/x86_64-w64-mingw32-g++"
export FAKE_BUILD=0
run testroot test 0 none
unset FAKE_BUILD
in_order() { # PATTERN...: the first call matching each comes after the first matching the one before
    local previous=0 line
    for pattern in "$@"; do
        line=$(grep -n "$pattern" <<<"$called" | head -1 | cut -d: -f1)
        [ -n "$line" ] && [ "$line" -gt "$previous" ] || return 1
        previous=$line
    done
}
expect "exits 0" [ "$status" -eq 0 ]
expect "installs, checks the format, runs clang-tidy, then builds" \
    in_order '^apt-get install' '^check-format' '^check-tidy' '^cmake -S \. -B build '
expect "compiles src/ for Windows where the cross compiler is" grep -q '^check-mingw' <<<"$called"
expect "configures build/ with its tests" grep -q '^cmake -S \. -B build .*-DPROXSTEER_BUILD_TESTS=ON' <<<"$called"
expect "configures build-sanitize/ with its tests" grep -q '^cmake -S \. -B build-sanitize .*-DPROXSTEER_SANITIZE=ON.* -DPROXSTEER_BUILD_TESTS=ON' <<<"$called"
expect "fails when a build has no tests" [ "$(grep -c '^ctest .*--no-tests=error' <<<"$called")" -eq 2 ]
expect "ends with what ran, as ctest counts it, and how long it took" \
    grep -q '^== scripts/test passed: 5 tests in build/, 5 in build-sanitize/ and the format, clang-tidy and Windows checks; it took 0 min [0-9]* s$' <<<"$out"

# A build folder made by another user (root's run in this clone): as root here the script runs as nobody, else the
# folder is made read-only to this user.
for script in demo test; do
    case="$script with a build/ that another user made"
    tree "other-$script"
    mkdir -p "$work/other-$script/build/bin"
    touch "$work/other-$script/build/CMakeCache.txt"
    if [ "$(id -u)" -eq 0 ]; then
        as_user=("$(command -v setpriv)" --reuid=65534 --regid=65534 --clear-groups)
    else
        chmod a-w "$work/other-$script/build"
    fi
    run "other-$script" "$script" 1000 passwordless
    as_user=()
    expect "exits 2" [ "$status" -eq 2 ]
    expect "says in one line what to do" one_line
    expect "names the folder, the way out and to run it again" \
        grep -q "^scripts/$script: build/ holds files this user cannot write (build is .*'s), made by a run as another user: move it aside (mv build build.old) or have it removed (rm -rf .*/other-$script/build), then run scripts/$script again$" <<<"$err"
    expect "before it installs or builds anything" [ -z "$called" ]
done

# The other scripts: --help answers and a number that is none is refused, before anything is installed or built.
for script in bench soak fuzz mode-table arena-table package-test; do
    case="$script --help"
    run "help-$script" "$script" 1000 passwordless --help
    expect "exits 0" [ "$status" -eq 0 ]
    expect "prints its usage and what it does" grep -q "^Usage: .*scripts/$script" <<<"$out"
    expect "before it installs or builds anything" [ -z "$called" ]
done
for refused in "bench 5000 x" "soak -1" "fuzz --" "mode-table --seeds"; do
    case="scripts/$refused"
    read -r -a words <<<"$refused"
    run "refused-${words[0]}" "${words[0]}" 1000 passwordless "${words[@]:1}"
    expect "exits 2" [ "$status" -eq 2 ]
    expect "says in one line what is wrong" grep -q "^scripts/${refused%% *}: .* (see scripts/${refused%% *} --help)$" <<<"$err"
    expect "before it installs or builds anything" [ -z "$called" ]
done

# What scripts/test's PROXSTEER_BUILD_TESTS=ON does where GoogleTest is missing: the real cmake stops at once with a
# line naming it (cmake's package search turned off stands for a machine without it).
case="cmake -DPROXSTEER_BUILD_TESTS=ON without GoogleTest"
status=0
out=$(cmake -S "$source_dir" -B "$work/no-gtest" -DPROXSTEER_BUILD_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) ||
    status=$?
err=$out called=
expect "fails" [ "$status" -ne 0 ]
expect "names GoogleTest, its Debian package and the way out" \
    grep -q 'The tests need GoogleTest, which was not found (Debian: libgtest-dev; scripts/test installs it): install it, or configure with -DPROXSTEER_BUILD_TESTS=OFF' <<<"$(tr -s ' \n' ' ' <<<"$out")"

if [ "$failed" -ne 0 ]; then
    echo "$failed checks failed" >&2
    exit 1
fi
echo "install checks passed"
