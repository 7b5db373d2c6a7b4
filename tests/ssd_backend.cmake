# The ssd tests read vtest.avi with OpenCV and need the staged network; built
# without it (-DSDM_WITH_SSD_NETWORK=OFF) they skip and say why.
foreach(name ssd_backend_test ssd_frame_step_test)
  target_link_libraries(${name} PRIVATE sdm_opencv_videoio sdm_opencv_imgcodecs
                                        sdm_opencv_imgproc sdm_opencv_core)
  if(SDM_WITH_SSD_NETWORK)
    add_dependencies(${name} ssd_network)
  endif()
endforeach()

# The network converted for its own 300 x 300 input only: the reference that
# ssd_backend_test checks the staged, size-independent network against.
if(SDM_WITH_SSD_NETWORK)
  set(SDM_SSD_FIXED_DIR ${CMAKE_CURRENT_BINARY_DIR}/ssd_fixed)
  set(SDM_SSD_FIXED_NETWORK ${SDM_SSD_FIXED_DIR}/ssd_mobilenetv2_oidv4_300.onnx)
  add_custom_command(
    OUTPUT ${SDM_SSD_FIXED_NETWORK}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SDM_SSD_FIXED_DIR}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1
            ${SDM_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/fetch_ssd_model.py --fixed-size
            ${SDM_SSD_FIXED_DIR} ssd_mobilenetv2_oidv4_300.onnx
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/fetch_ssd_model.py
            ${PROJECT_SOURCE_DIR}/scripts/tflite_to_onnx.py ssd_network
    COMMENT "Converting the ssd network for its 300 x 300 input only")
  add_custom_target(ssd_fixed_network DEPENDS ${SDM_SSD_FIXED_NETWORK})
  add_dependencies(ssd_backend_test ssd_fixed_network)
  target_compile_definitions(ssd_backend_test
                             PRIVATE SDM_SSD_FIXED_NETWORK="${SDM_SSD_FIXED_NETWORK}")
else()
  target_compile_definitions(ssd_backend_test PRIVATE SDM_SSD_FIXED_NETWORK="")
endif()
