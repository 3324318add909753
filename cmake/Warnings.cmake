# The warnings of our own targets. Libraries of the system come in as SYSTEM include folders,
# so their headers do not warn.
function(vantiro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()
