include(GoogleTest)

# Every test runs through vantiro-test-guard (tests/support/test_guard.cpp), which kills and
# names whatever the test left running once it has ended, passed or failed.
set(VANTIRO_TEST_GUARD ${PROJECT_BINARY_DIR}/tests/vantiro-test-guard)
add_executable(vantiro-test-guard ${PROJECT_SOURCE_DIR}/tests/support/test_guard.cpp)
set_target_properties(vantiro-test-guard PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests
                      CROSSCOMPILING_EMULATOR "")
vantiro_warnings(vantiro-test-guard)

# The sanitizers' options for every test of a sanitizer build, ahead of any the environment
# gives (a later option wins). One suppression file serves every test: the system's WebKit
# and JavaScriptCore are not built for UBSan's vptr check (see the file).
set(VANTIRO_TEST_ENVIRONMENT "")
# Every test's web views, in process or in a launched copy:
# - GStreamer's plugin registry lives in the user's cache folder, which every sandbox of the
#   harness has new and empty, so each launch ran the plugin scanner again (about 2 CPU-seconds):
#   the tests share one registry file in the build folder (GStreamer replaces it whole).
# - Under Xvfb WebKit's accelerated compositing draws through Mesa's software GL, which took a
#   third of a web process's CPU time in the end-to-end tests; no test looks at compositing.
list(APPEND VANTIRO_TEST_ENVIRONMENT
     "GST_REGISTRY=set:${PROJECT_BINARY_DIR}/tests/gstreamer-registry.bin"
     "WEBKIT_DISABLE_COMPOSITING_MODE=set:1")
if(VANTIRO_SANITIZE MATCHES "address")
  # GTK and fontconfig keep caches for the life of the process; only real leaks of ours matter.
  list(APPEND VANTIRO_TEST_ENVIRONMENT "ASAN_OPTIONS=string_prepend:detect_leaks=0:abort_on_error=1:")
endif()
if(VANTIRO_SANITIZE MATCHES "undefined")
  list(APPEND VANTIRO_TEST_ENVIRONMENT
       "UBSAN_OPTIONS=string_prepend:print_stacktrace=1:halt_on_error=1:suppressions=\"${PROJECT_SOURCE_DIR}/tests/ubsan.supp\":")
endif()
if(VANTIRO_SANITIZE MATCHES "thread")
  list(APPEND VANTIRO_TEST_ENVIRONMENT "TSAN_OPTIONS=string_prepend:halt_on_error=1:second_deadlock_stack=1:")
endif()

# VANTIRO_TEST_OPTIMIZE: empty compiles the test programs' own sources as the rest of the
# build; a level ("0", "1", "2", "3", "g" or "s") replaces it for them and their precompiled
# header, while the code under test keeps the build's. The test script's plain build uses 1:
# the test programs are most of what it compiles, and -O1 compiles them in two thirds of the
# time of -O2.
set(VANTIRO_TEST_OPTIMIZE "" CACHE STRING "Optimisation level of the test programs' own sources")
vantiro_check_optimize_level(VANTIRO_TEST_OPTIMIZE)
function(vantiro_test_code target)
  if(NOT VANTIRO_TEST_OPTIMIZE STREQUAL "")
    # After the build type's flags on the command line, so this level is the one that counts.
    target_compile_options(${target} PRIVATE -O${VANTIRO_TEST_OPTIMIZE})
  endif()
endfunction()

# The headers that nearly every test program parses, compiled once for them all (GCC checks
# that a precompiled header fits each compile and parses the headers themselves otherwise).
# Not in the clang fuzz build, which has no tests.
option(VANTIRO_TEST_PCH "Precompile the headers common to the test programs" ON)
if(VANTIRO_TEST_PCH)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/vantiro_test_pch.cpp "")
  add_library(vantiro_test_pch OBJECT ${CMAKE_CURRENT_BINARY_DIR}/vantiro_test_pch.cpp)
  target_link_libraries(vantiro_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  # The same warning options as the test programs: a header compiled under other options is not used.
  vantiro_warnings(vantiro_test_pch)
  vantiro_test_code(vantiro_test_pch)
  target_precompile_headers(vantiro_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <future>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <vector>)
endif()

# Every test program of the ThreadSanitizer build: "cmake --build DIR --target vantiro_threads_tests"
# builds only what "ctest -L threads" runs.
add_custom_target(vantiro_threads_tests)

# For a test added with add_test: its command starts with ${VANTIRO_TEST_GUARD}, and this
# gives it the sanitizers' options.
function(vantiro_test_environment)
  if(VANTIRO_TEST_ENVIRONMENT)
    set_tests_properties(${ARGN} PROPERTIES ENVIRONMENT_MODIFICATION "${VANTIRO_TEST_ENVIRONMENT}")
  endif()
endfunction()

# vantiro_test(NAME SOURCES... LIBS ... LABELS ... [NOT_UNDER_TSAN Suite.Name...])
# Every test binary runs under ctest through gtest_discover_tests. Label "gui" marks tests
# that need the X display; "threads" marks tests the ThreadSanitizer build runs. The tests
# named in NOT_UNDER_TSAN lose "threads": they move a great deal of data and check sizes and
# contents, not how threads meet, and the ThreadSanitizer build slows such work many times.
function(vantiro_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEFS;NOT_UNDER_TSAN" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The guard first, then the folder's own runner (scripts/as-test-user.sh for the database
  # tests), for the discovery run as well as for each test.
  get_target_property(runner ${name} CROSSCOMPILING_EMULATOR)
  set(emulator ${VANTIRO_TEST_GUARD})
  if(runner)
    list(APPEND emulator ${runner})
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  add_dependencies(${name} vantiro-test-guard)
  # Every test may use the small fixtures of tests/support (fixtures.h).
  target_link_libraries(${name} PRIVATE ${T_LIBS} vantiro_test_fixtures GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    VANTIRO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VANTIRO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VANTIRO_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    ${T_DEFS})
  vantiro_warnings(${name})
  vantiro_test_code(${name})
  # A program built with the toolkit's options (-pthread) could not use the header; it parses
  # the headers itself.
  if(VANTIRO_TEST_PCH AND NOT "PkgConfig::WEBKIT" IN_LIST T_LIBS)
    target_precompile_headers(${name} REUSE_FROM vantiro_test_pch)
  endif()
  if("threads" IN_LIST T_LABELS)
    add_dependencies(vantiro_threads_tests ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  # The labels are set by a script that ctest runs after the discovered tests are defined:
  # passed through gtest_discover_tests, a list such as "unit;threads" loses its quoting and
  # arrives as LABELS "unit" plus a property named "threads", so "ctest -L threads" finds none.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  set(environment "")
  if(VANTIRO_TEST_ENVIRONMENT)
    set(environment " ENVIRONMENT_MODIFICATION [==[${VANTIRO_TEST_ENVIRONMENT}]==]")
  endif()
  set(without_threads "${T_LABELS}")
  list(REMOVE_ITEM without_threads threads)
  file(WRITE "${labels_file}"
    "set(vantiro_not_tsan [==[${T_NOT_UNDER_TSAN}]==])\n"
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  list(FIND vantiro_not_tsan \"\${t}\" at)\n"
    "  if(at EQUAL -1)\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\"${environment})\n"
    "  else()\n"
    "    set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${without_threads}\"${environment})\n"
    "  endif()\n"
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

