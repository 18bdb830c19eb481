# SPDX-License-Identifier: MIT
# Removes every file listed in the build tree's install manifest (run by the target 'uninstall').
# MANIFEST: path of install_manifest.txt (run with the DESTDIR of the install, if it had one); DOC_DIR, TOOLS_DOC_DIR,
# RULE_INCLUDE_DIR, PYTHON_DOC_DIR, PYTHON_SHIM_DIR: folders of our own, removed when left empty.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: ${MANIFEST} does not exist, so nothing was installed from this build tree; "
                      "run 'cmake --install' first (with the same DESTDIR, if one was used).")
endif()
file(STRINGS "${MANIFEST}" installed)
set(failed "")
foreach(path IN LISTS installed)
  set(path "$ENV{DESTDIR}${path}") # the manifest leaves DESTDIR out
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Uninstalling: ${path}")
    file(REMOVE "${path}")
    if(IS_SYMLINK "${path}" OR EXISTS "${path}")
      list(APPEND failed "${path}")
    endif()
  else()
    message(STATUS "Already gone: ${path}")
  endif()
endforeach()
foreach(dir IN ITEMS "${DOC_DIR}" "${TOOLS_DOC_DIR}" "${RULE_INCLUDE_DIR}" "${PYTHON_DOC_DIR}" "${PYTHON_SHIM_DIR}")
  # The manifest holds files only; our documentation folders would otherwise stay behind, empty.
  set(dir "$ENV{DESTDIR}${dir}")
  foreach(sub "${dir}/examples" "${dir}/docs" "${dir}")
    if(IS_DIRECTORY "${sub}")
      file(GLOB left "${sub}/*")
      if(NOT left)
        file(REMOVE_RECURSE "${sub}")
      endif()
    endif()
  endforeach()
endforeach()
if(failed)
  string(REPLACE ";" "\n  " failed "${failed}")
  message(FATAL_ERROR "uninstall: could not remove\n  ${failed}\n(permission denied? run it as the user who installed, "
                      "for instance with sudo)")
endif()
