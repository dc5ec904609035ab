# Warnings and sanitizers, set once per target.
set(VIEWMATCH_SANITIZE OFF CACHE BOOL "Build with AddressSanitizer and UndefinedBehaviorSanitizer")

function(viewmatch_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VIEWMATCH_SANITIZE)
    # float-cast-overflow is not part of "undefined": a float beyond the range
    # of the integer it is converted to (a voxel key, a count) is reported too.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined,float-cast-overflow)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined,float-cast-overflow)
  endif()
endfunction()
