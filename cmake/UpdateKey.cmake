# The public key that every update package's signature is verified with.
#
# VANTIRO_UPDATE_PUBKEY holds the Base64 text of a minisign public key file (the form the
# settings carry), the key line of that file alone, or the file's own text (then the build
# carries its key line). A test or demo build that leaves it empty gets the public half of the
# test-only key pair in tests/fixtures/update, whose secret half is in the source tree for the
# tests to sign with. A release build must name the product's own key: without one, with a
# malformed one or with the test-only key, the configuration stops here.

set(VANTIRO_TEST_ONLY_UPDATE_PUB ${CMAKE_CURRENT_LIST_DIR}/../tests/fixtures/update/test-only-update.pub)

# Base64 (the standard alphabet, "=" padding) to text; sets `out` to the empty text when the
# value is not Base64 of printable text with line breaks.
function(_vantiro_base64_text value out)
  set(${out} "" PARENT_SCOPE)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${value}" length)
  math(EXPR rest "${length} % 4")
  if(length EQUAL 0 OR NOT rest EQUAL 0 OR NOT value MATCHES "^[A-Za-z0-9+/]+=?=?$")
    return()
  endif()
  string(REGEX REPLACE "=+$" "" digits "${value}")
  string(LENGTH "${digits}" length)
  math(EXPR last "${length} - 1")
  set(bits 0)
  set(held 0)
  set(text "")
  foreach(i RANGE 0 ${last})
    string(SUBSTRING "${digits}" ${i} 1 c)
    string(FIND "${alphabet}" "${c}" v)
    math(EXPR bits "((${bits} << 6) | ${v}) & 65535")
    math(EXPR held "${held} + 6")
    if(held GREATER_EQUAL 8)
      math(EXPR held "${held} - 8")
      math(EXPR byte "(${bits} >> ${held}) & 255")
      # Printable ASCII and the line breaks only. ";" and "\\" (which CMake's lists would take
      # apart) can only stand in a comment line, so they are kept as "?".
      if(NOT (byte EQUAL 10 OR byte EQUAL 13 OR (byte GREATER_EQUAL 32 AND byte LESS 127)))
        return()
      endif()
      if(byte EQUAL 59 OR byte EQUAL 92)
        set(byte 63)
      endif()
      string(ASCII ${byte} ch)
      string(APPEND text "${ch}")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The key line of a minisign public key (Base64 of "Ed", the 8-byte key id and the 32-byte
# key: 56 characters beginning "RW") from the setting's value or a key file's text; empty
# when it holds none.
function(vantiro_update_key_line value out)
  set(${out} "" PARENT_SCOPE)
  string(STRIP "${value}" value)
  if(value MATCHES "^RW[QRST][A-Za-z0-9+/]+$" OR value MATCHES "\n")
    set(file "${value}")  # the key line, or the key file's text itself
  else()
    _vantiro_base64_text("${value}" file)
  endif()
  string(REPLACE "\r" "" file "${file}")
  string(REGEX REPLACE "\n+$" "" file "${file}")
  string(REGEX REPLACE "^untrusted comment:[^\n]*\n" "" file "${file}")
  string(REGEX REPLACE "^[ \t]+" "" file "${file}")
  string(REGEX REPLACE "[ \t]+$" "" file "${file}")
  string(LENGTH "${file}" length)
  if(length EQUAL 56 AND file MATCHES "^RW[QRST][A-Za-z0-9+/]+$")
    set(${out} "${file}" PARENT_SCOPE)
  endif()
endfunction()

# Checks the setting for the kind of build and sets `out` to the value the build carries.
function(vantiro_update_pubkey value release out)
  file(READ "${VANTIRO_TEST_ONLY_UPDATE_PUB}" test_file)
  vantiro_update_key_line("${test_file}" test_line)
  if(value STREQUAL "")
    if(release)
      message(FATAL_ERROR "A release build needs the product's update key: set VANTIRO_UPDATE_PUBKEY to the "
                          "Base64 text of the minisign public key file that signs its update packages.")
    endif()
    # The settings hold the whole key file in Base64.
    execute_process(COMMAND base64 -w0 INPUT_FILE "${VANTIRO_TEST_ONLY_UPDATE_PUB}"
                    OUTPUT_VARIABLE encoded OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "The test-only update key could not be read: base64 answered ${rc}.")
    endif()
    set(${out} "${encoded}" PARENT_SCOPE)
    return()
  endif()
  vantiro_update_key_line("${value}" line)
  if(line STREQUAL "")
    message(FATAL_ERROR "VANTIRO_UPDATE_PUBKEY is not a minisign public key: it must be the Base64 text "
                        "of a minisign public key file, or the key line of that file.")
  endif()
  if(release AND line STREQUAL test_line)
    message(FATAL_ERROR "VANTIRO_UPDATE_PUBKEY is the test-only update key, whose secret half is in the "
                        "source tree; a release build must use the product's own key.")
  endif()
  # The value goes into a C++ string literal, so it must be one line of Base64: the setting as
  # given when it is (the key file's Base64 text, or its key line), else the key line taken out
  # of the key file's own text (its comment line and line breaks left behind).
  string(STRIP "${value}" value)
  if(value MATCHES "^[A-Za-z0-9+/]+=?=?$")
    set(${out} "${value}" PARENT_SCOPE)
  else()
    set(${out} "${line}" PARENT_SCOPE)
  endif()
endfunction()

# As a script (cmake -DKEY=... -DRELEASE=ON|OFF -P UpdateKey.cmake), the check alone, for tests;
# it prints the value the build would carry.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED RELEASE)
    set(RELEASE OFF)
  endif()
  vantiro_update_pubkey("${KEY}" ${RELEASE} carried)
  message(STATUS "update key: ${carried}")
endif()
