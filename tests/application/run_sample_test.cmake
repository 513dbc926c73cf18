# Runs the engine on a sample game's data (DATA_OPTION DATA, rendering off unless RENDERING is set) and checks that it
# ends with exit code 0 and that what it printed (standard output and the log on standard error) matches
# EXPECTED_OUTPUT and, when given, EXPECTED_LOG (matched on its own: the log and standard output interleave in no fixed
# order) and not UNEXPECTED_OUTPUT. FRESH_USER_DATA empties the user folder ($XDG_DATA_HOME) first.
if(RENDERING)
  set(rendering_option "")
else()
  set(rendering_option --no-rendering)
endif()
# A first run: no save of an earlier one in the user folder the environment names.
if(FRESH_USER_DATA AND DEFINED ENV{XDG_DATA_HOME})
  file(REMOVE_RECURSE "$ENV{XDG_DATA_HOME}")
endif()
execute_process(COMMAND ${PROGRAM} ${DATA_OPTION} ${DATA} ${rendering_option} --no-console
  RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ${DATA_OPTION} ${DATA}: exit code ${code}, expected 0\n${output}")
endif()
if(NOT output MATCHES "${EXPECTED_OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} ${DATA_OPTION} ${DATA}: output \"${output}\" does not match \"${EXPECTED_OUTPUT}\"")
endif()
if(EXPECTED_LOG AND NOT output MATCHES "${EXPECTED_LOG}")
  message(FATAL_ERROR "${PROGRAM} ${DATA_OPTION} ${DATA}: output \"${output}\" does not hold \"${EXPECTED_LOG}\"")
endif()
if(UNEXPECTED_OUTPUT AND output MATCHES "${UNEXPECTED_OUTPUT}")
  message(FATAL_ERROR "${PROGRAM} ${DATA_OPTION} ${DATA}: output \"${output}\" holds \"${UNEXPECTED_OUTPUT}\"")
endif()
