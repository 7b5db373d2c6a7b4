# The ssd tests read vtest.avi with OpenCV and need the staged network.
foreach(name ssd_backend_test ssd_frame_step_test)
  if(TARGET ${name})
    target_link_libraries(${name} PRIVATE sdm_opencv_videoio sdm_opencv_imgcodecs
                                          sdm_opencv_imgproc sdm_opencv_core)
    add_dependencies(${name} ssd_network)
  endif()
endforeach()
