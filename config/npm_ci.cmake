# Runs `npm ci` in UI_DIR unless node_modules was installed from this very lockfile; the hash of
# the lockfile it was installed from is kept in node_modules, so every build folder (and the
# bootstrap script) shares one install.
file(SHA256 ${UI_DIR}/package-lock.json lock_hash)
set(marker ${UI_DIR}/node_modules/.quorvel-lock-sha256)
set(installed "")
if(EXISTS ${marker})
  file(READ ${marker} installed)
  string(STRIP "${installed}" installed)
endif()
if(NOT installed STREQUAL lock_hash)
  message(STATUS "Installing the front end's packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
  file(WRITE ${marker} "${lock_hash}\n")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
