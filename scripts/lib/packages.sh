# SPDX-License-Identifier: MIT
# Installs the Debian packages named in the arguments that are not installed yet (with sudo when not root).
install_missing_packages() {
    local missing=()
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# What building and testing proxsteer needs.
build_packages=(cmake clang-format make g++ pkg-config libusb-1.0-0-dev libgtest-dev
                umockdev libumockdev-dev libumockdev0 libglib2.0-dev libcli11-dev
                libcairo2-dev nlohmann-json3-dev
                g++-mingw-w64-x86-64 # scripts/check-mingw: src/ compiled for Windows
                libncurses-dev       # proxsteer --watch
                tmux)                # the --watch test looks at the view in a terminal

# What scripts/package-test needs beyond that: packaging (dpkg-shlibdeps, file, lintian), the manual pages' checks
# (man, mandoc) and the unit check (systemd-analyze).
package_test_packages=(dpkg-dev file binutils lintian man-db groff-base mandoc systemd)
