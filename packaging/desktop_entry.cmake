# Runs at install time (from cmake --install or cpack): writes the desktop
# entry with the installed program's path and installs it.
if(IS_ABSOLUTE "${LUMARET_BINDIR}")
  set(exe "${LUMARET_BINDIR}/lumaret-web")
else()
  set(exe "${CMAKE_INSTALL_PREFIX}/${LUMARET_BINDIR}/lumaret-web")
endif()
# Quoting in Exec= is only needed for spaces here; anything a desktop entry
# would need escapes for is refused rather than written wrong.
if(exe MATCHES "[^A-Za-z0-9/._+ -]")
  message(FATAL_ERROR "A desktop entry cannot start ${exe}: install into a folder whose path has "
                      "only letters, digits, spaces and . _ + - /")
endif()
if(exe MATCHES " ")
  set(LUMARET_EXEC "\"${exe}\"")
else()
  set(LUMARET_EXEC "${exe}")
endif()
if(IS_ABSOLUTE "${LUMARET_DATADIR}")
  set(applications "${LUMARET_DATADIR}/applications")
else()
  set(applications "${CMAKE_INSTALL_PREFIX}/${LUMARET_DATADIR}/applications")
endif()
# A folder of this install's own: installs into other prefixes (cpack's, the
# package tests') may run at the same time and write their own entries.
get_filename_component(output_dir "${LUMARET_ENTRY_OUTPUT}" DIRECTORY)
get_filename_component(output_name "${LUMARET_ENTRY_OUTPUT}" NAME)
string(RANDOM LENGTH 12 run)
set(staged "${output_dir}/install-${run}/${output_name}")
configure_file("${LUMARET_ENTRY_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL DESTINATION "${applications}" TYPE FILE FILES "${staged}")
file(REMOVE_RECURSE "${output_dir}/install-${run}")
