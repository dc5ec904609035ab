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

# The PCL, Eigen and standard headers nearly every file includes (through
# viewmatch/types.h), compiled once per target instead of once per file: they
# are most of a file's compile time. `reuse_from` names a target built with the
# same flags whose compiled headers serve this one too.
set(VIEWMATCH_PRECOMPILE ON CACHE BOOL "Precompile the shared PCL and Eigen headers")
function(viewmatch_precompile_headers target)
  cmake_parse_arguments(PCH "" "REUSE_FROM" "EXTRA" ${ARGN})
  if(NOT VIEWMATCH_PRECOMPILE)
    return()
  endif()
  if(PCH_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${PCH_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE
      <vector> <string> <memory> <functional> <algorithm>
      <Eigen/Core> <Eigen/Geometry> <Eigen/StdVector>
      <pcl/point_types.h> <pcl/point_cloud.h> <pcl/correspondence.h> ${PCH_EXTRA})
  endif()
endfunction()
