# Build-time settings of the application. The defaults are placeholders under the reserved
# example domains; a release build sets the product's own values.
set(VANTIRO_DEFAULT_CLOUD_URL "https://app.vantiro.example/" CACHE STRING
    "Address of the hosted service that a cloud run opens")
set(VANTIRO_REMOTE_ORIGINS "https://app.vantiro.example;https://books.vantiro.example;https://beta.vantiro.example"
    CACHE STRING "The three https origins whose pages may call the page commands")
set(VANTIRO_UPDATE_ENDPOINT_PRODUCT "https://download.vantiro.example/download/latest.json" CACHE STRING
    "First update endpoint: the product's download site")
set(VANTIRO_UPDATE_ENDPOINT_MAKER "https://www.norvale.example/vantiro/download/latest.json" CACHE STRING
    "Second update endpoint: the maker's site")
set(VANTIRO_UPDATE_PUBKEY "" CACHE STRING
    "Base64 text of the minisign public key file that signs update packages (empty: the test key of tests/fixtures/update)")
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
