# viewmatch::pcl: the PCL libraries the recognition links, with PCL's headers,
# Eigen, and LZ4 for FLANN's headers. Used by the build and by the installed
# package configuration alike.
#
# PCL's own package configuration is not used for them: asking it for the
# features component makes it look for VTK (features depend on PCL's 2d part,
# which may use VTK), and VTK's configuration needs MPI's C target, so a project
# that enables C++ only would fail inside VTK although none of these libraries
# links VTK. PCL's window, the I/O library it rests on, and VTK are the command
# line's business, not the library's.
if(NOT TARGET viewmatch::pcl)
  find_package(Eigen3 3.3 REQUIRED NO_MODULE)
  find_path(VIEWMATCH_PCL_INCLUDE_DIR pcl/point_types.h PATH_SUFFIXES pcl-1.13)
  if(NOT VIEWMATCH_PCL_INCLUDE_DIR)
    message(FATAL_ERROR "PCL 1.13's headers (pcl-1.13/pcl/point_types.h) not found: install libpcl-dev")
  endif()
  set(_viewmatch_pcl_libraries)
  # In link order: each before the ones it uses.
  foreach(_component registration keypoints features filters sample_consensus search kdtree octree common)
    find_library(VIEWMATCH_PCL_${_component}_LIBRARY pcl_${_component})
    if(NOT VIEWMATCH_PCL_${_component}_LIBRARY)
      message(FATAL_ERROR "PCL's ${_component} library (libpcl_${_component}) not found: install libpcl-dev")
    endif()
    list(APPEND _viewmatch_pcl_libraries ${VIEWMATCH_PCL_${_component}_LIBRARY})
  endforeach()
  # FLANN's search code, which PCL's kd-tree headers compile into ours, needs LZ4.
  find_library(VIEWMATCH_LZ4_LIBRARY lz4)
  if(NOT VIEWMATCH_LZ4_LIBRARY)
    message(FATAL_ERROR "LZ4 (liblz4, which FLANN's headers use) not found: install libpcl-dev")
  endif()
  list(APPEND _viewmatch_pcl_libraries ${VIEWMATCH_LZ4_LIBRARY})
  add_library(viewmatch::pcl INTERFACE IMPORTED)
  set_target_properties(viewmatch::pcl PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${VIEWMATCH_PCL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${_viewmatch_pcl_libraries};Eigen3::Eigen")
  unset(_viewmatch_pcl_libraries)
endif()
