# Installs the browser test's npm packages (playwright-core, no browser) into
# DIR with `npm ci`, unless the installed lock file already matches.
set(marker ${DIR}/node_modules/.sdm-installed-lock)
if(EXISTS ${marker})
  file(READ ${marker} installed)
  file(READ ${DIR}/package-lock.json wanted)
  if(installed STREQUAL wanted)
    return()
  endif()
endif()
execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --ignore-scripts
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${DIR} (${result})")
endif()
file(COPY_FILE ${DIR}/package-lock.json ${marker})
