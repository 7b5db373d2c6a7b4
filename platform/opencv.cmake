# The OpenCV modules the host camera uses (Debian ships no CMake or pkg-config
# files for the split -dev packages): one imported target per module.
find_path(SDM_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
add_library(sdm_opencv INTERFACE)
target_include_directories(sdm_opencv SYSTEM INTERFACE ${SDM_OPENCV_INCLUDE_DIR})
foreach(module core imgproc imgcodecs videoio dnn)
  find_library(SDM_OPENCV_${module} opencv_${module} REQUIRED)
  add_library(sdm_opencv_${module} INTERFACE)
  target_link_libraries(sdm_opencv_${module} INTERFACE sdm_opencv ${SDM_OPENCV_${module}})
endforeach()
