# The TFLite-to-ONNX converter and the network fetch script's parsing, run
# with the Python that has Debian's onnx and numpy (on the build machine: not
# part of a cross build).
if(CMAKE_CROSSCOMPILING)
  return()
endif()
add_test(NAME TfliteToOnnx.script
         COMMAND ${SDM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tflite_to_onnx_test.py -v)
set_tests_properties(TfliteToOnnx.script PROPERTIES ENVIRONMENT PYTHONDONTWRITEBYTECODE=1 TIMEOUT ${SDM_SCRIPT_TIMEOUT})
