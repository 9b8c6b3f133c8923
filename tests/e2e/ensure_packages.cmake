# cmake -DDIR=<tests/e2e> -P ensure_packages.cmake
foreach(pkg sdk client)
  if(NOT EXISTS ${DIR}/node_modules/@modelcontextprotocol/${pkg}/package.json)
    set(missing TRUE)
  endif()
endforeach()
if(missing)
  find_program(NPM npm REQUIRED)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${DIR}")
  endif()
endif()
