# SPDX-License-Identifier: MIT
# What `cmake --install` puts in place, in two components: proxsteer (the program, its manual page, the udev rules,
# the systemd unit and its options file, its bash completion) and tools (the emulated base station, the simulator and
# the replay page). cmake/Packaging.cmake makes one .deb of
# each; and, when the Python rule's shim is built, a third: python (the shim, rules/python/). The target 'uninstall' removes what the last install from this build tree put in place.

find_package(PkgConfig REQUIRED)
# udev and systemd say where they read from; without their pkg-config files the folders go under the prefix.
pkg_get_variable(udev_dir udev udevdir)
if(NOT udev_dir)
  set(udev_dir lib/udev)
endif()
pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
if(NOT systemd_unit_dir)
  set(systemd_unit_dir lib/systemd/system)
endif()
# The names differ from the old PROXSTEER_INSTALL_UDEV_RULE (off by default), so that a build tree configured
# before does not keep leaving the rule out.
option(PROXSTEER_UDEV_RULE "Install the udev rule that gives the user at the seat access to the base station" ON)
if(DEFINED CACHE{PROXSTEER_UDEV_RULES_DIR} OR DEFINED CACHE{PROXSTEER_INSTALL_UDEV_RULE})
  message(WARNING "PROXSTEER_UDEV_RULES_DIR and PROXSTEER_INSTALL_UDEV_RULE are no longer used (dropped from the "
                  "cache): the rule is installed unless -DPROXSTEER_UDEV_RULE=OFF, into rules.d in PROXSTEER_UDEV_DIR.")
  unset(PROXSTEER_UDEV_RULES_DIR CACHE)
  unset(PROXSTEER_INSTALL_UDEV_RULE CACHE)
endif()
set(PROXSTEER_UDEV_DIR "${udev_dir}" CACHE STRING "udev's folder (the rule goes to its rules.d); relative: under the prefix")
option(PROXSTEER_SYSTEMD_UNIT "Install the systemd unit proxsteer.service (not enabled)" ON)
set(PROXSTEER_SYSTEMD_UNIT_DIR "${systemd_unit_dir}" CACHE STRING "Where the systemd unit goes; relative: under the prefix")

# bash-completion's folder, which it loads a command's completion from on first use.
pkg_get_variable(bash_completion_dir bash-completion completionsdir)
if(NOT bash_completion_dir)
  set(bash_completion_dir ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
endif()
set(PROXSTEER_BASH_COMPLETION_DIR "${bash_completion_dir}"
    CACHE STRING "Where the bash completions go (bash-completion's completionsdir); relative: under the prefix")

find_program(GZIP gzip REQUIRED)

# gzip -n: no name or time stamp in the header, so the same input gives the same bytes.
function(proxsteer_gzip input output)
  add_custom_command(OUTPUT "${output}"
                     COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"" "${GZIP}" "${input}" "${output}"
                     DEPENDS "${input}" VERBATIM)
endfunction()

set(doc_tools "${CMAKE_INSTALL_DATAROOTDIR}/doc/proxsteer-tools")
configure_file(cmake/debian/changelog.in debian/changelog @ONLY)
proxsteer_gzip("${CMAKE_BINARY_DIR}/debian/changelog" "${CMAKE_BINARY_DIR}/debian/changelog.gz")
add_custom_target(changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/debian/changelog.gz")

# The program
install(TARGETS proxsteer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT proxsteer)
install(FILES cmake/debian/copyright "${CMAKE_BINARY_DIR}/debian/changelog.gz" README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT proxsteer)
install(FILES udev/70-proxsteer-plugdev.rules udev/70-proxsteer-service.rules DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT proxsteer)
# The steering-rule interface: the header, its pkg-config file (header only: in share/pkgconfig), the example rules
# and the tutorial, so that a rule can be written and built against the installed package alone.
configure_file(cmake/proxsteer-rule.pc.in proxsteer-rule.pc @ONLY)
install(FILES include/proxsteer/rule.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/proxsteer COMPONENT proxsteer)
install(FILES "${CMAKE_BINARY_DIR}/proxsteer-rule.pc" DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/pkgconfig
        COMPONENT proxsteer)
install(FILES examples/braitenberg.c examples/wall_follower.cpp examples/braitenberg.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT proxsteer)
install(FILES docs/rules.md docs/rules-mine.png DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT proxsteer)
# README's links name docs/ beside it: the pages go with it, so that they resolve in the installed folder too.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT proxsteer)
install(FILES completion/proxsteer DESTINATION ${PROXSTEER_BASH_COMPLETION_DIR} COMPONENT proxsteer)
if(PROXSTEER_UDEV_RULE)
  install(FILES udev/70-proxsteer.rules DESTINATION ${PROXSTEER_UDEV_DIR}/rules.d COMPONENT proxsteer)
endif()
# The unit's options, a file to edit (in the package a conffile: kept on upgrades, removed on purge).
set(PROXSTEER_DEFAULTS_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/proxsteer")
if(PROXSTEER_SYSTEMD_UNIT)
  configure_file(systemd/proxsteer.service.in systemd/proxsteer.service @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/systemd/proxsteer.service" DESTINATION ${PROXSTEER_SYSTEMD_UNIT_DIR}
          COMPONENT proxsteer)
  get_filename_component(defaults_dir "${PROXSTEER_DEFAULTS_FILE}" DIRECTORY)
  install(FILES systemd/proxsteer.default DESTINATION "${defaults_dir}" RENAME proxsteer COMPONENT proxsteer)
endif()

# The tools
if(PROXSTEER_BUILD_TOOLS)
  install(TARGETS proxsteer-station proxsteer-sim proxsteer-replay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT tools)
  install(FILES cmake/debian/copyright "${CMAKE_BINARY_DIR}/debian/changelog.gz" DESTINATION ${doc_tools}
          COMPONENT tools)
  install(FILES sim/arenas/sample.json DESTINATION ${doc_tools}/examples COMPONENT tools)
  install(FILES completion/proxsteer-station completion/proxsteer-sim completion/proxsteer-replay
          DESTINATION ${PROXSTEER_BASH_COMPLETION_DIR} COMPONENT tools)
endif()

# Rules in Python: the shim (installed by rules/python/) and its package's copyright and changelog.
set(doc_python "${CMAKE_INSTALL_DATAROOTDIR}/doc/proxsteer-python")
if(TARGET python-rule)
  install(FILES cmake/debian/copyright "${CMAKE_BINARY_DIR}/debian/changelog.gz" DESTINATION ${doc_python}
          COMPONENT python)
endif()

add_subdirectory(man)

add_custom_target(uninstall
                  COMMAND "${CMAKE_COMMAND}" -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
                          -DDOC_DIR=${CMAKE_INSTALL_FULL_DOCDIR} -DTOOLS_DOC_DIR=${CMAKE_INSTALL_PREFIX}/${doc_tools}
                          -DRULE_INCLUDE_DIR=${CMAKE_INSTALL_FULL_INCLUDEDIR}/proxsteer
                          -DPYTHON_DOC_DIR=${CMAKE_INSTALL_PREFIX}/${doc_python} -DPYTHON_SHIM_DIR=${PROXSTEER_PYTHON_SHIM_DIR}
                          -P "${CMAKE_SOURCE_DIR}/cmake/Uninstall.cmake"
                  COMMENT "Removing the files listed in install_manifest.txt" VERBATIM)
