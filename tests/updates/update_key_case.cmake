# One case of the update key check: runs cmake/UpdateKey.cmake as a script with KEY and
# RELEASE and expects its output to hold EXPECT (plain text; line breaks count as spaces).
# An EXPECT of "update key: ..." is an accepted value and needs a successful run that prints
# it as one line of Base64 (it goes into a C++ string literal); any other is a refusal and
# needs a failed one.
#   cmake -DSCRIPT=<UpdateKey.cmake> -DKEY=<value> -DRELEASE=ON|OFF -DEXPECT=<text> -P update_key_case.cmake
execute_process(COMMAND ${CMAKE_COMMAND} "-DKEY=${KEY}" -DRELEASE=${RELEASE} -P ${SCRIPT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \t\r\n]+" " " said "${out} ${err}")
string(REGEX REPLACE "[ \t\r\n]+" " " expect "${EXPECT}")
string(FIND "${said}" "${expect}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "Expected \"${expect}\", got: ${said}")
endif()
if(expect MATCHES "^update key: " AND NOT rc EQUAL 0)
  message(FATAL_ERROR "The value was refused: ${said}")
elseif(NOT expect MATCHES "^update key: " AND rc EQUAL 0)
  message(FATAL_ERROR "The value went through: ${said}")
endif()
if(expect MATCHES "^update key: ")
  string(REGEX MATCH "-- update key: [^\n]*\n?" carried "${out}")
  if(NOT carried MATCHES "^-- update key: [A-Za-z0-9+/]+=?=?\n$")
    message(FATAL_ERROR "The value carried is not one line of Base64: ${out}")
  endif()
endif()
