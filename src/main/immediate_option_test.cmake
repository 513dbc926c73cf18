# Runs PROGRAM with ARGUMENT and checks its exit code (EXPECTED_CODE, as the shell sees it) and its standard output
# (the regular expression EXPECTED_OUTPUT).
execute_process(COMMAND ${PROGRAM} ${ARGUMENT} --no-console RESULT_VARIABLE code OUTPUT_VARIABLE output)
if(NOT code EQUAL EXPECTED_CODE)
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT}: exit code ${code}, expected ${EXPECTED_CODE}")
endif()
if(NOT output MATCHES "${EXPECTED_OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT}: output \"${output}\" does not match \"${EXPECTED_OUTPUT}\"")
endif()
