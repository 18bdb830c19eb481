# SPDX-License-Identifier: MIT
# The Debian packages each script needs, and install_missing_packages, which installs those not installed yet: as
# root directly, otherwise with sudo when there is one (sudo -n without a terminal), otherwise it says in one line
# what to run and exits with status 2. It says first what it will install and about how much. Also
# require_writable_folders, for the build folders a script writes.

# What scripts/demo builds and runs: proxsteer (libusb, ncurses for --watch), proxsteer-station, proxsteer-sim and
# proxsteer-replay (umockdev, GLib, cairo, CLI11, nlohmann-json), and man for the manual pages (man -l
# man/proxsteer.1).
demo_packages=(cmake make g++ pkg-config libusb-1.0-0-dev libncurses-dev
               umockdev libumockdev-dev libumockdev0 libglib2.0-dev libcli11-dev libcairo2-dev nlohmann-json3-dev
               man-db)
# What scripts/test needs beyond that, one need a line.
test_packages=("${demo_packages[@]}"
               libgtest-dev         # the tests
               tmux                 # the --watch test looks at the view in a terminal
               clang-format         # scripts/check-format
               clang-tidy           # scripts/check-tidy
               g++-mingw-w64-x86-64 # scripts/check-mingw: src/ compiled for Windows
               python3-pandas       # the --record test reads the file as docs/recording.md shows
               usbutils)            # the emulated device as lsusb and usb-devices see it
# What scripts/package-test needs beyond the demo's: packaging (dpkg-buildflags, dpkg-shlibdeps, file, lintian), the
# manual pages' checks (man, mandoc) and the unit check (systemd-analyze). It builds no tests.
package_test_packages=("${demo_packages[@]}" dpkg-dev file binutils lintian groff-base mandoc systemd)
# Rules in Python (rules/python/, --rule FILE.py): Python's embedding library to build the shim, and numpy, which the
# tests and the package test import in a rule. Without them the build leaves the shim out and its tests skip.
python_rule_packages=(libpython3-dev python3-numpy)
test_packages+=("${python_rule_packages[@]}")
package_test_packages+=("${python_rule_packages[@]}") # the package proxsteer-python, built and run

# The replay pages' browser test (tests/replay), part of scripts/test: Debian's chromium, and Debian's nodejs and npm
# for its puppeteer-core only where there is no node at all (a node installed otherwise, such as nodesource's, brings
# its own npm, which Debian's npm package conflicts with).
browser_test_packages=(chromium)
command -v node >/dev/null || browser_test_packages+=(nodejs npm)
test_packages+=("${browser_test_packages[@]}")

# "scripts/demo": how the messages name the script that sourced this file.
script_name="scripts/$(basename "$0")"

# The packages among the arguments that dpkg does not list as installed.
missing_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || echo "$package"
    done
}

# "12 packages, about 45 MB to download and 180 MB on disk" for what apt-get would install for the arguments (with
# what they depend on); empty when apt cannot tell (no package lists yet). Needs no root.
install_size() {
    local names
    names=$(apt-get --simulate install --no-install-recommends "$@" 2>/dev/null | awk '$1 == "Inst" {print $2}') ||
        return 0
    [ -n "$names" ] || return 0
    # shellcheck disable=SC2086 # one package name a word
    apt-cache show --no-all-versions $names 2>/dev/null | awk -v count="$(wc -w <<<"$names")" '
        $1 == "Size:" { download += $2 }            # bytes
        $1 == "Installed-Size:" { disk += $2 * 1024 } # KiB
        function size(b) {
            if (b >= 1e9) return sprintf("%.1f GB", b / 1e9)
            return b >= 1e6 ? sprintf("%.0f MB", b / 1e6) : sprintf("%.0f kB", b / 1e3)
        }
        END { printf "%d package%s, about %s to download and %s on disk\n", count, count == 1 ? "" : "s",
              size(download), size(disk) }'
}

install_missing_packages() {
    if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
        echo "$script_name: no dpkg-query or apt-get here, so nothing is installed; it needs (as Debian names them):" \
             "$*" >&2
        return 0
    fi
    local missing
    mapfile -t missing < <(missing_packages "$@")
    [ ${#missing[@]} -eq 0 ] && return 0
    local size
    size=$(install_size "${missing[@]}")
    echo "== $script_name installs ${missing[*]}${size:+ (with what they need: $size)}"
    # What root can run to install them, last on the lines below, so that it is copied to the line's end.
    local as_root="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    local run_as=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "$script_name: installing needs root, and there is no sudo here: have root install them, then run" \
                 "$script_name again; as root: $as_root" >&2
            exit 2
        fi
        if [ -t 0 ]; then
            run_as=(sudo)
        elif sudo -n true 2>/dev/null; then
            run_as=(sudo -n)
        else
            echo "$script_name: installing needs root, and sudo would ask for a password with no terminal to type" \
                 "it at: run $script_name from a terminal, or have root install them first; as root: $as_root" >&2
            exit 2
        fi
    fi
    # When sudo refuses (a user it does not know), its message is followed by what to do.
    local failed="$script_name: could not install them (above: why); as root: $as_root"
    "${run_as[@]}" apt-get update -q || { echo "$failed" >&2; exit 2; }
    # Without package lists before the update apt could not tell how much.
    [ -n "$size" ] || { size=$(install_size "${missing[@]}") && [ -z "$size" ] || echo "== that is $size"; }
    "${run_as[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
        { echo "$failed" >&2; exit 2; }
}

# Stops with one line and status 2 when one of the folders holds a file this user cannot write: a run as another
# user (root's, in this clone) left it, and the build would fail on it halfway.
require_writable_folders() {
    local folder first
    for folder in "$@"; do
        [ -e "$folder" ] || continue
        first=$(find "$folder" ! -writable -print -quit 2>/dev/null)
        [ -n "$first" ] || continue
        echo "$script_name: $folder/ holds files this user cannot write ($first is $(stat -c %U "$first")'s)," \
             "made by a run as another user: move it aside (mv $folder $folder.old) or have it removed" \
             "(rm -rf $PWD/$folder), then run $script_name again" >&2
        exit 2
    done
}
