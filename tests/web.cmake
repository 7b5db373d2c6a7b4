# The package's web page in a real browser: node's test runner drives Debian's
# chromium through playwright-core against the application binary on the host
# camera. The npm packages are installed into the build tree by a fixture.
# The browser runs on the build machine: not part of a cross build.
if(SDM_NODE AND SDM_NPM AND NOT CMAKE_CROSSCOMPILING)
  set(web_dir ${CMAKE_CURRENT_BINARY_DIR}/web)
  foreach(file package.json package-lock.json browser.mjs camera.mjs scene.mjs scene.ini
               page.test.mjs screenshot.mjs)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/web/${file} ${web_dir}/${file} COPYONLY)
  endforeach()
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/data/field_limits.txt ${web_dir}/field_limits.txt COPYONLY)

  add_test(NAME web_page_npm_ci
           COMMAND ${CMAKE_COMMAND} -DNPM=${SDM_NPM} -DDIR=${web_dir}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/web/npm_ci.cmake)
  set_tests_properties(web_page_npm_ci PROPERTIES FIXTURES_SETUP sdm_web_npm TIMEOUT ${SDM_SCRIPT_TIMEOUT})

  add_test(NAME web_page
           COMMAND ${SDM_NODE} --test --test-reporter=tap --test-timeout=900000 page.test.mjs
           WORKING_DIRECTORY ${web_dir})
  set_tests_properties(web_page PROPERTIES
    FIXTURES_REQUIRED sdm_web_npm
    TIMEOUT ${SDM_SCRIPT_TIMEOUT}
    ENVIRONMENT "SDM_TEST_TIME_FACTOR=${SDM_TEST_TIME_FACTOR};SDM_APP=$<TARGET_FILE:torvel_social_distance>;SDM_CHROMIUM=${SDM_CHROMIUM};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/lsan.supp:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
