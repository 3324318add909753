# Build-time settings of the application.
#
# Test and demo builds (the default) point every built-in remote address at a loopback
# address on port 9, where nothing listens, so that no run of the tests or the demo can look
# a name up or reach a host off this machine. A release build (-DVANTIRO_RELEASE=ON) gets the
# product's addresses (placeholders under the reserved example domains until the product's
# own are set). Each address setting left empty takes the default of the kind of build; a
# value given explicitly is used as it stands in either kind.
option(VANTIRO_RELEASE "Release build: the built-in remote addresses are the product's own" OFF)
if(VANTIRO_RELEASE)
  set(VANTIRO_RELEASE_VALUE true)
else()
  set(VANTIRO_RELEASE_VALUE false)
endif()

set(VANTIRO_DEFAULT_CLOUD_URL "" CACHE STRING
    "Address of the hosted service that a cloud run opens (empty: the default of the kind of build)")
set(VANTIRO_REMOTE_ORIGINS "" CACHE STRING
    "The three https origins whose pages may call the page commands, ';'-separated (empty: the default of the kind of build)")
set(VANTIRO_UPDATE_ENDPOINT_PRODUCT "" CACHE STRING
    "First update endpoint, the product's download site (empty: the default of the kind of build)")
set(VANTIRO_UPDATE_ENDPOINT_MAKER "" CACHE STRING
    "Second update endpoint, the maker's site (empty: the default of the kind of build)")

# name | release default | test and demo default | value an older build folder may have cached
set(vantiro_address_settings
    "VANTIRO_DEFAULT_CLOUD_URL|https://app.vantiro.example/|https://127.0.0.1:9/|https://app.vantiro.example/"
    "VANTIRO_REMOTE_ORIGINS|https://app.vantiro.example,https://books.vantiro.example,https://beta.vantiro.example|https://127.0.0.1:9,https://127.0.0.2:9,https://127.0.0.3:9|https://app.vantiro.example,https://books.vantiro.example,https://beta.vantiro.example"
    "VANTIRO_UPDATE_ENDPOINT_PRODUCT|https://download.vantiro.example/download/latest.json|https://127.0.0.1:9/download/latest.json|https://download.vantiro.example/download/latest.json"
    "VANTIRO_UPDATE_ENDPOINT_MAKER|https://www.norvale.example/vantiro/download/latest.json|https://127.0.0.2:9/vantiro/download/latest.json|https://www.norvale.example/vantiro/download/latest.json")
foreach(entry IN LISTS vantiro_address_settings)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 release_value)
  list(GET fields 2 test_value)
  list(GET fields 3 old_cached)
  string(REPLACE "," ";" release_value "${release_value}")
  string(REPLACE "," ";" test_value "${test_value}")
  string(REPLACE "," ";" old_cached "${old_cached}")
  # An older build folder cached the release placeholders as the value itself; they stand for
  # "the default", so the kind of build decides again.
  if("${${name}}" STREQUAL "${old_cached}")
    set_property(CACHE ${name} PROPERTY VALUE "")
    set(${name} "")
  endif()
  if(NOT "${${name}}" STREQUAL "")
    set(${name}_VALUE "${${name}}")
  elseif(VANTIRO_RELEASE)
    set(${name}_VALUE "${release_value}")
  else()
    set(${name}_VALUE "${test_value}")
  endif()
endforeach()

set(VANTIRO_UPDATE_PUBKEY "" CACHE STRING
    "Base64 text of the minisign public key file that signs update packages (test and demo builds only: empty for the test-only key of tests/fixtures/update)")
include(${CMAKE_CURRENT_LIST_DIR}/UpdateKey.cmake)
vantiro_update_pubkey("${VANTIRO_UPDATE_PUBKEY}" ${VANTIRO_RELEASE} VANTIRO_UPDATE_PUBKEY_VALUE)
set(VANTIRO_MAKER "Norvale" CACHE STRING "The maker's name (package authors)")
set(VANTIRO_MAKER_NOTICE "© 2026 Norvale" CACHE STRING "The maker's notice in the About panel")
# Build folders configured before the prefix had its fixed form cached the old default "vts_"
# (four bytes) under the old help text; that stale default moves to the new one. A value
# that someone set is never replaced: a malformed one stops the configuration.
get_property(sync_prefix_help CACHE VANTIRO_SYNC_KEY_PREFIX PROPERTY HELPSTRING)
if(VANTIRO_SYNC_KEY_PREFIX STREQUAL "vts_" AND sync_prefix_help STREQUAL "Prefix of a valid Tally sync key")
  unset(VANTIRO_SYNC_KEY_PREFIX CACHE)
endif()
set(VANTIRO_SYNC_KEY_PREFIX "vtsk_" CACHE STRING
    "Prefix of a valid Tally sync key: four lower-case ASCII letters and an underscore")
include(${CMAKE_CURRENT_LIST_DIR}/SyncKeyPrefix.cmake)
vantiro_check_sync_key_prefix("${VANTIRO_SYNC_KEY_PREFIX}")
set(VANTIRO_ENGINE_SHA256 "" CACHE STRING
    "Expected SHA-256 of the engine program (empty: the digest of the stand-in engine of the demo build)")
# Test and demo builds let tests point the update checks at their own loopback HTTPS server
# and its certificate authority (VANTIRO_TEST_UPDATE_ENDPOINTS, VANTIRO_TEST_UPDATE_CA); a
# release build has no such hook.
if(VANTIRO_RELEASE)
  set(VANTIRO_TEST_HOOKS_DEFAULT OFF)
else()
  set(VANTIRO_TEST_HOOKS_DEFAULT ON)
endif()
option(VANTIRO_TEST_HOOKS "Test and demo builds: the environment may redirect the update checks" ${VANTIRO_TEST_HOOKS_DEFAULT})
