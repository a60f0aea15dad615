# Runs scripts/gen-opcua-tables on the data files in the repository into a
# fresh directory and holds the committed node_ids.h and
# status_code_table.cpp to its output, byte for byte.
#   cmake -DPYTHON=... -DSOURCE_DIR=<repo> -DOUT=<scratch dir> -P generated_tables_test.cmake
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(
  COMMAND "${PYTHON}" "${SOURCE_DIR}/scripts/gen-opcua-tables" --out "${OUT}"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/gen-opcua-tables failed (${rc}):\n${out}${err}")
endif()
set(differ "")
foreach(name node_ids.h status_code_table.cpp)
  set(committed "${SOURCE_DIR}/gateway/protocols/opcua/encoding/${name}")
  if(NOT EXISTS "${OUT}/${name}")
    message(FATAL_ERROR "scripts/gen-opcua-tables wrote no ${name}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${OUT}/${name}" "${committed}" RESULT_VARIABLE same)
  if(NOT same EQUAL 0)
    list(APPEND differ "${name}")
  endif()
endforeach()
if(differ)
  message(FATAL_ERROR "not what scripts/gen-opcua-tables makes of encoding/data: ${differ} "
                      "(compare with ${OUT}; run the script and commit its output)")
endif()
file(REMOVE_RECURSE "${OUT}")
