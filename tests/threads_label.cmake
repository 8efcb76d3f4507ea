# Run by ctest once the gtest lists are read: adds the label "threads" to
# every test of a suite named "...Threads", beside its executable's own.
foreach(list_and_label IN ITEMS "unit_tests_TESTS:unit" "gtk_tests_TESTS:gtk")
  string(REPLACE ":" ";" parts "${list_and_label}")
  list(GET parts 0 list)
  list(GET parts 1 label)
  foreach(test IN LISTS ${list})
    if(test MATCHES "^[A-Za-z0-9_]*Threads\\.")
      set_tests_properties("${test}" PROPERTIES LABELS "${label};threads")
    endif()
  endforeach()
endforeach()
