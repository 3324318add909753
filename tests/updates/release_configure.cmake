# Configures the project as a release build in a fresh scratch folder and expects the
# configuration to stop with a message matching EXPECT (a regular expression, matched with
# the message's line breaks folded into spaces).
#   cmake -DSOURCE=<checkout> -DSCRATCH=<folder> -DEXPECT=<regex> [-DKEY=<value>] -P release_configure.cmake
file(REMOVE_RECURSE "${SCRATCH}")
set(args -S "${SOURCE}" -B "${SCRATCH}" -G Ninja -DVANTIRO_RELEASE=ON)
if(DEFINED KEY)
  list(APPEND args "-DVANTIRO_UPDATE_PUBKEY=${KEY}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${SCRATCH}")
string(REGEX REPLACE "[ \t\r\n]+" " " said "${out} ${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "The release configuration went through: ${said}")
endif()
if(NOT said MATCHES "${EXPECT}")
  message(FATAL_ERROR "The release configuration stopped without the expected message: ${said}")
endif()
message(STATUS "stopped as expected")
