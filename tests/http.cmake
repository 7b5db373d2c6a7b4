# Script tests of the application's HTTP server: descriptors under a low
# limit, and a run of hostile requests.
foreach(script descriptors fuzz)
  add_test(NAME http_${script}
           COMMAND ${SDM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/http/${script}_test.py
                   $<TARGET_FILE:torvel_social_distance> ${PROJECT_SOURCE_DIR})
  set_tests_properties(http_${script} PROPERTIES TIMEOUT ${SDM_SCRIPT_TIMEOUT}
    ENVIRONMENT "SDM_TEST_TIME_FACTOR=${SDM_TEST_TIME_FACTOR};PYTHONDONTWRITEBYTECODE=1;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endforeach()
