# Checks that config_tool round-trips one settings file:
#  - nothing is lost or changed: the compiled blob of the original and of the rewritten text list the same values
#    (compared as sorted lines without offsets, since members are written in hash-slot order, not source order);
#  - the text the tool writes is stable: rewriting it once more gives the same bytes.
#   cmake -DTOOL=<config_tool> -DINPUT=<file.ini> -DWORK=<scratch dir> -P round_trip.cmake
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${WORK})
get_filename_component(name ${INPUT} NAME)
set(base ${WORK}/${name})

function(run_tool)
  execute_process(COMMAND ${TOOL} ${ARGN} RESULT_VARIABLE code ERROR_VARIABLE error)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "config_tool ${ARGN} failed (${code}): ${error}")
  endif()
endfunction()

# The blob listing of a file as sorted lines, offsets removed.
function(blob_lines file out_var)
  execute_process(COMMAND ${TOOL} --blob ${file} RESULT_VARIABLE code OUTPUT_VARIABLE listing ERROR_VARIABLE error)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "config_tool --blob ${file} failed (${code}): ${error}")
  endif()
  string(REGEX REPLACE "@[0-9]+" "" listing "${listing}")
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  list(SORT lines)
  set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

run_tool(${INPUT} ${base}.1)
run_tool(${base}.1 ${base}.2)
run_tool(${base}.2 ${base}.3)

blob_lines(${INPUT} original)
blob_lines(${base}.1 rewritten)
if(NOT original STREQUAL rewritten)
  message(FATAL_ERROR "the values of ${INPUT} change when it is rewritten (${base}.1)")
endif()

file(SHA256 ${base}.2 hash_2)
file(SHA256 ${base}.3 hash_3)
if(NOT hash_2 STREQUAL hash_3)
  message(FATAL_ERROR "rewriting ${INPUT} does not settle: ${base}.2 and ${base}.3 differ")
endif()
