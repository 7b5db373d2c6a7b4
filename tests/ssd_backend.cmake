# The ssd back-end's tests read vtest.avi with OpenCV and need the staged network.
if(TARGET ssd_backend_test)
  target_link_libraries(ssd_backend_test PRIVATE sdm_opencv_videoio sdm_opencv_imgproc
                                                 sdm_opencv_core)
  add_dependencies(ssd_backend_test ssd_network)
endif()
