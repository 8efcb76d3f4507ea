# Joins a page kept as parts into one document. Run as:
#   cmake -DDIR=... -DTEMPLATE=page.html -DPARTS="a.js;b.css;c.json" -DVERSION=1.2.3
#         -DOUTPUT=... -P join_page.cmake
# Each part replaces the one placeholder @<part file name>@ in the text built so
# far, in the order given, so a part may hold placeholders of later parts.
# A part's final newline is dropped: the placeholder's own line ends it.
# Then @LUMARET_VERSION@ becomes the program's version.
file(READ "${DIR}/${TEMPLATE}" page)

foreach(part IN LISTS PARTS)
  set(placeholder "@${part}@")
  string(FIND "${page}" "${placeholder}" first)
  string(FIND "${page}" "${placeholder}" last REVERSE)
  if(first EQUAL -1)
    message(FATAL_ERROR "${TEMPLATE}: no placeholder ${placeholder}")
  endif()
  if(NOT first EQUAL last)
    message(FATAL_ERROR "${TEMPLATE}: placeholder ${placeholder} appears more than once")
  endif()

  file(READ "${DIR}/${part}" text)
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(TOLOWER "${text}" lower)
  # Any of these would end the element the part sits in early.
  foreach(closer IN ITEMS "</script" "</style")
    string(FIND "${lower}" "${closer}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${part}: contains ${closer}")
    endif()
  endforeach()
  if(part MATCHES "\\.json$")
    string(JSON kind ERROR_VARIABLE json_error TYPE "${text}")
    if(json_error OR NOT kind STREQUAL "OBJECT")
      message(FATAL_ERROR "${part}: not a JSON object: ${json_error}")
    endif()
  endif()

  string(REPLACE "${placeholder}" "${text}" page "${page}")
endforeach()

if(NOT VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "${TEMPLATE}: no version, or not one: '${VERSION}'")
endif()
string(REPLACE "@LUMARET_VERSION@" "${VERSION}" page "${page}")

if(page MATCHES "@[A-Za-z0-9_.-]+\\.(html|css|js|json)@")
  message(FATAL_ERROR "${TEMPLATE}: placeholder without a part: ${CMAKE_MATCH_0}")
endif()

file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
