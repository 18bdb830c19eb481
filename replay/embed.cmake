# SPDX-License-Identifier: MIT
# Writes OUTPUT, a C++ file that holds the replay page's layout (LAYOUT) and code (CODE) as two strings, so that the
# tools carry the page and need no file of it at run time. Run as cmake -DLAYOUT=... -DCODE=... -DOUTPUT=... -P.
set(delimiter "replay_page")
file(READ "${LAYOUT}" layout)
file(READ "${CODE}" code)
foreach(text layout code)
  string(FIND "${${text}}" ")${delimiter}\"" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "${text} holds the raw string's end ')${delimiter}\"': pick another delimiter in embed.cmake")
  endif()
endforeach()
string(FIND "${code}" "</script" found)
if(NOT found EQUAL -1)
  message(FATAL_ERROR "${CODE} holds '</script', which would end the page's script early")
endif()
file(WRITE "${OUTPUT}.tmp"
     "// Made by replay/embed.cmake from page.html and page.js: edit those.\n"
     "namespace replay {\n"
     "extern const char pageLayout[];\n"
     "extern const char pageCode[];\n"
     "const char pageLayout[] = R\"${delimiter}(${layout})${delimiter}\";\n"
     "const char pageCode[] = R\"${delimiter}(${code})${delimiter}\";\n"
     "} // namespace replay\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
