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
set(VANTIRO_SYNC_KEY_PREFIX "vts_" CACHE STRING "Prefix of a valid Tally sync key")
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
