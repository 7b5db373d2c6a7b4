# The ssd tests read vtest.avi with OpenCV and need the staged network; built
# without it (-DSDM_WITH_SSD_NETWORK=OFF) they skip and say why.
foreach(name ssd_backend_test ssd_frame_step_test)
  target_link_libraries(${name} PRIVATE sdm_opencv_videoio sdm_opencv_imgcodecs
                                        sdm_opencv_imgproc sdm_opencv_core)
  if(SDM_WITH_SSD_NETWORK)
    add_dependencies(${name} ssd_network)
  endif()
endforeach()
