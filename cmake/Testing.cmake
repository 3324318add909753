include(GoogleTest)
# vantiro_test(NAME SOURCES... LIBS ... LABELS ...)
# Every test binary runs under ctest through gtest_discover_tests. Label "gui" marks tests
# that need the X display; "threads" marks tests the ThreadSanitizer build runs.
function(vantiro_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEFS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    VANTIRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTIRO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VANTIRO_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    ${T_DEFS})
  vantiro_warnings(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The labels are set by a script that ctest runs after the discovered tests are defined:
  # passed through gtest_discover_tests, a list such as "unit;threads" loses its quoting and
  # arrives as LABELS "unit" plus a property named "threads", so "ctest -L threads" finds none.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# Tests that ctest runs alone: each does heavy work of its own (many web processes, a whole
# installed copy packed, signed and unpacked), which a machine busy with the rest of the
# suite would slow past the test's waits. Names are the discovered ones ("Suite.Name").
function(vantiro_run_alone file_stem)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${file_stem}_alone.cmake")
  set(text "")
  foreach(t IN LISTS ARGN)
    string(APPEND text "set_tests_properties(\"${t}\" PROPERTIES RUN_SERIAL TRUE)\n")
  endforeach()
  file(WRITE "${file}" "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
