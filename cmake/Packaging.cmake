# SPDX-License-Identifier: MIT
# Two Debian packages from the install components (three when the Python rule's shim is built): `cpack -G DEB` in a build tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package-test does it all and checks the result).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME proxsteer)
set(CPACK_PACKAGE_VENDOR "the proxsteer authors")
set(CPACK_PACKAGE_CONTACT "proxsteer developers <dev@proxsteer.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/LICENSE")
# Equal to CPack's default, so that it is not put before each package's own summary line below.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
# The unit file names the program by its full path, so the package must install where the build tree was set up for.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
# The udev rule and the unit go to absolute folders (udev's and systemd's): staged under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL proxsteer)
if(PROXSTEER_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(TARGET python-rule)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROXSTEER_PACKAGE_NAME proxsteer)
set(CPACK_DEBIAN_PROXSTEER_DESCRIPTION
    "obstacle-avoiding controller for robots behind a USB radio base station
proxsteer drives four small two-wheeled robots through a radio base station
on a USB port (1915:0101): it sends wheel speeds and colours, reads the
robots' sensors, and steers all four robots away from what their front
proximity sensors see: by default all by robot 0's sensors, with --each
each robot by its own. A stop by SIGINT or SIGTERM halts the robots first.
.
The package holds the program, its manual page, its bash completion, a udev
rule that gives the user at the seat access to the base station, example
rules for the group plugdev, and a systemd unit for machines without a local
login with its options in /etc/default/proxsteer (installed disabled; the
example service rule starts it when the base station is plugged in).
.
It also holds the steering-rule interface, for a rule of one's own loaded
with --rule FILE.so: the header proxsteer/rule.h, its pkg-config file
proxsteer-rule, two example rules and a tutorial (rules.md).")
# The manual pages need man, and the completions bash-completion; Debian 12 installs neither on a minimal system.
set(CPACK_DEBIAN_PROXSTEER_PACKAGE_RECOMMENDS "man-db, bash-completion")
set(CPACK_DEBIAN_PROXSTEER_PACKAGE_SUGGESTS proxsteer-tools)
set(CPACK_DEBIAN_PROXSTEER_PACKAGE_CONTROL_EXTRA "${CMAKE_SOURCE_DIR}/cmake/debian/prerm"
                                                 "${CMAKE_SOURCE_DIR}/cmake/debian/postrm")
if(PROXSTEER_SYSTEMD_UNIT)
  # The unit's options file is the admin's to edit: dpkg keeps the changes on upgrades.
  configure_file(cmake/debian/conffiles.in debian/conffiles @ONLY)
  list(APPEND CPACK_DEBIAN_PROXSTEER_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/debian/conffiles")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME proxsteer-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "emulated base station and simulated arena for proxsteer
proxsteer-station runs a program against an emulated radio base station
(through umockdev's preload library) that answers from a script and logs
every packet. proxsteer-sim puts up to four simulated robots in a simulated
arena behind it, runs proxsteer or another controller, prints a summary per
robot and draws the run as a PNG or a page that plays it in a browser; it
runs many seeds side by side and merges the JSON lines of runs made
elsewhere into one table. proxsteer-replay turns a recording of proxsteer
into such a page. With their manual pages and bash completion.")
# The emulator preloads umockdev's library into the program it runs: no link dependency shows that, nor that the
# station speaks that library's private protocol, which only these versions speak.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "umockdev (>= ${PROXSTEER_UMOCKDEV_OLDEST}), umockdev (<< ${PROXSTEER_UMOCKDEV_BEYOND}~)")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "man-db, bash-completion")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME proxsteer-python)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "steering rules in Python for proxsteer
With this package proxsteer takes a rule written in Python: proxsteer
--rule mine.py imports the module, whose class Rule turns each robot's
readings into its two wheel speeds, one instance per robot. It embeds
Debian's Python 3 (modules such as numpy work in a rule). A Python rule runs
in the simulator (proxsteer-tools) and on the robots alike.
.
The package holds the program's Python shim; the tutorial is rules.md in
the package proxsteer, with the example braitenberg.py.")
# The shim links libpython (the shared-library dependency says which); a rule is imported as Debian's python3 runs it,
# with its standard library and its site packages.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-numpy, proxsteer-tools")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION electronics)

include(CPack)
cpack_add_component(proxsteer DISPLAY_NAME "proxsteer")
cpack_add_component(tools DISPLAY_NAME "proxsteer tools" DEPENDS proxsteer)
cpack_add_component(python DISPLAY_NAME "proxsteer's rules in Python" DEPENDS proxsteer)
