# cmake -DENGINE=<program> -DOUT=<header> -P EngineDigest.cmake
# Writes the header that defines the expected engine digest as the SHA-256 of ENGINE;
# the header is left untouched when the digest is unchanged, so nothing rebuilds needlessly.
file(SHA256 "${ENGINE}" digest)
set(text "#pragma once\n// Generated: the SHA-256 of the stand-in engine of this build.\n#define VANTIRO_ENGINE_SHA256 \"${digest}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
