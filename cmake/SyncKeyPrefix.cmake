# The form of the Tally sync-key prefix: four lower-case ASCII letters and an underscore.
# A configuration with another value stops here.
function(vantiro_check_sync_key_prefix value)
  if(NOT value MATCHES "^[a-z][a-z][a-z][a-z]_$")
    message(FATAL_ERROR "VANTIRO_SYNC_KEY_PREFIX must be four lower-case ASCII letters followed by "
                        "an underscore (such as \"vtsk_\"), not \"${value}\".")
  endif()
endfunction()

# As a script (cmake -DPREFIX=... -P SyncKeyPrefix.cmake), the check alone, for tests.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  vantiro_check_sync_key_prefix("${PREFIX}")
endif()
