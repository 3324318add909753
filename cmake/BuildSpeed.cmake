# How the build spends less time without changing what it builds.
#
# VANTIRO_LINKER: "auto" links with mold when it is installed, else with lld, else with the
# compiler's default linker; "default" keeps the compiler's default; any other value is
# passed to -fuse-ld. The test programs link WebKitGTK and big static libraries of ours, and
# GNU ld spends most of a rebuild on them.
set(VANTIRO_LINKER "auto" CACHE STRING "Linker: auto, default, mold, lld, gold or bfd")
if(VANTIRO_LINKER STREQUAL "auto")
  find_program(VANTIRO_MOLD mold)
  find_program(VANTIRO_LLD NAMES ld.lld)
  if(VANTIRO_MOLD)
    set(vantiro_linker mold)
  elseif(VANTIRO_LLD)
    set(vantiro_linker lld)
  else()
    set(vantiro_linker "")
  endif()
elseif(VANTIRO_LINKER STREQUAL "default")
  set(vantiro_linker "")
else()
  set(vantiro_linker ${VANTIRO_LINKER})
endif()
if(vantiro_linker)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${vantiro_linker}" VANTIRO_LINKER_${vantiro_linker}_WORKS)
  if(VANTIRO_LINKER_${vantiro_linker}_WORKS)
    add_link_options(-fuse-ld=${vantiro_linker})
  elseif(NOT VANTIRO_LINKER STREQUAL "auto")
    message(FATAL_ERROR "The linker ${vantiro_linker} (VANTIRO_LINKER) does not work with ${CMAKE_CXX_COMPILER}.")
  endif()
endif()

# VANTIRO_DEBUG_INFO: "full" (-g, the default) or "lines" (-g1: function names and line
# tables, which is all that the sanitizers' and a crash's stack traces use). The test script
# builds with "lines": full debug information takes a third of an optimised compile.
set(VANTIRO_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
set_property(CACHE VANTIRO_DEBUG_INFO PROPERTY STRINGS full lines)
if(VANTIRO_DEBUG_INFO STREQUAL "lines")
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
elseif(NOT VANTIRO_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "VANTIRO_DEBUG_INFO is \"full\" or \"lines\", not \"${VANTIRO_DEBUG_INFO}\".")
endif()

# An optimisation-level setting is empty or one of 0, 1, 2, 3, g and s; configuring stops otherwise.
function(vantiro_check_optimize_level name)
  if(NOT ${name} MATCHES "^[0123gs]?$")
    message(FATAL_ERROR "${name} is empty or one of 0, 1, 2, 3, g and s, not \"${${name}}\".")
  endif()
endfunction()

# VANTIRO_OPTIMIZE: empty keeps the build type's optimisation; a level replaces it. The test
# script builds the ThreadSanitizer and fuzz configurations at -O1, the level those tools are
# meant for, which compiles in two thirds of the time of -O2.
set(VANTIRO_OPTIMIZE "" CACHE STRING "Optimisation level in place of the build type's (0, 1, 2, 3, g, s)")
vantiro_check_optimize_level(VANTIRO_OPTIMIZE)
if(NOT VANTIRO_OPTIMIZE STREQUAL "")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" vantiro_build_type)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-O[0-9gs]?( |$)" "\\1\\2" flags "${CMAKE_${lang}_FLAGS_${vantiro_build_type}}")
    set(CMAKE_${lang}_FLAGS_${vantiro_build_type} "-O${VANTIRO_OPTIMIZE} ${flags}")
  endforeach()
endif()

# VANTIRO_BENCH: the benchmarks (bench/), on by default; the sanitizer builds of the test
# script leave them out, as nothing runs them there.
option(VANTIRO_BENCH "Build the benchmarks" ON)
