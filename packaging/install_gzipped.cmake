# Runs at install time (from cmake --install or cpack): compresses one file
# the way Debian wants it (gzip -9n: best, no name, no time stamp, so the
# same input gives the same bytes) and installs it.
#   LUMARET_GZIP_SOURCE       the file to compress
#   LUMARET_GZIP_OUTPUT       where to write the compressed file first
#   LUMARET_GZIP_DESTINATION  the folder to install it into, relative to the prefix or absolute
find_program(LUMARET_GZIP gzip)
if(NOT LUMARET_GZIP)
  message(FATAL_ERROR "gzip is missing: it compresses ${LUMARET_GZIP_SOURCE}")
endif()
# A folder of this install's own: installs into other prefixes (cpack's, the
# package tests') may run at the same time.
get_filename_component(folder "${LUMARET_GZIP_OUTPUT}" DIRECTORY)
get_filename_component(name "${LUMARET_GZIP_OUTPUT}" NAME)
string(RANDOM LENGTH 12 run)
set(folder "${folder}/install-${run}")
set(staged "${folder}/${name}")
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${LUMARET_GZIP}" -9n -c "${LUMARET_GZIP_SOURCE}"
                OUTPUT_FILE "${staged}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${LUMARET_GZIP_SOURCE}: ${result}")
endif()
if(IS_ABSOLUTE "${LUMARET_GZIP_DESTINATION}")
  set(destination "${LUMARET_GZIP_DESTINATION}")
else()
  set(destination "${CMAKE_INSTALL_PREFIX}/${LUMARET_GZIP_DESTINATION}")
endif()
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${staged}")
file(REMOVE_RECURSE "${folder}")
