# Warnings and sanitizers, set once per target.
set(VIEWMATCH_SANITIZE OFF CACHE BOOL "Build with AddressSanitizer and UndefinedBehaviorSanitizer")

function(viewmatch_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VIEWMATCH_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
