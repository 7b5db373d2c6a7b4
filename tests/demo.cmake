# The demo script leaves no process behind however it is stopped (its
# terminal closing, Ctrl-C, SIGTERM, killed outright). It runs the already
# built application with the synthetic scene.
if(SDM_CURL AND SDM_SETPRIV)
  add_test(NAME demo_script
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/demo_test.sh ${PROJECT_BINARY_DIR}
                   ${CMAKE_CURRENT_BINARY_DIR}/work/demo_script)
  set_tests_properties(demo_script PROPERTIES
    TIMEOUT ${SDM_SCRIPT_TIMEOUT}
    ENVIRONMENT "SDM_TEST_TIME_FACTOR=${SDM_TEST_TIME_FACTOR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
