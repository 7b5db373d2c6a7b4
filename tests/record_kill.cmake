# SIGKILL at random moments while the application records breaches: the
# record always opens and keeps every closed incident (bench/record_kill_bench.sh
# runs it 200 times).
add_test(NAME RecordKill.script
         COMMAND ${SDM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/record_kill_test.py
                 $<TARGET_FILE:torvel_social_distance>
                 ${CMAKE_CURRENT_SOURCE_DIR}/record_kill_scene.ini 10)
set_tests_properties(RecordKill.script PROPERTIES
  TIMEOUT ${SDM_SCRIPT_TIMEOUT}
  ENVIRONMENT "SDM_TEST_TIME_FACTOR=${SDM_TEST_TIME_FACTOR};PYTHONDONTWRITEBYTECODE=1;ASAN_OPTIONS=detect_leaks=0")
