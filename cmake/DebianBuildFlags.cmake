# SPDX-License-Identifier: MIT
# -DPROXSTEER_DEBIAN_BUILD_FLAGS=ON: Debian's build flags from dpkg-buildflags with all hardening on
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all: -D_FORTIFY_SOURCE=2, the stack protector, -Wl,-z,relro -Wl,-z,now), for
# the packages (README's package build and scripts/package-test set it). Included before the targets, so that every
# folder takes them; an environment that sets DEB_BUILD_MAINT_OPTIONS itself (a debian/rules) is kept.
option(PROXSTEER_DEBIAN_BUILD_FLAGS "Build with dpkg-buildflags' flags, all hardening on (for the packages)" OFF)
if(PROXSTEER_DEBIAN_BUILD_FLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "PROXSTEER_DEBIAN_BUILD_FLAGS needs dpkg-buildflags (Debian package dpkg-dev): "
                        "apt-get install dpkg-dev, or configure with -DPROXSTEER_DEBIAN_BUILD_FLAGS=OFF")
  endif()
  if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
  else()
    set(maint_options hardening=+all)
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    # Run in the source folder: -ffile-prefix-map then maps it to ".".
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DEB_BUILD_MAINT_OPTIONS=${maint_options}" "${DPKG_BUILDFLAGS}"
                            --get ${kind}
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  message(STATUS "Debian build flags (${maint_options}): ${deb_CPPFLAGS} ${deb_CXXFLAGS}; linker: ${deb_LDFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${deb_CPPFLAGS} ${deb_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${deb_LDFLAGS}")
  endforeach()
endif()
