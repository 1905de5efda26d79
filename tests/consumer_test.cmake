# Builds examples/cpp against this project, installed (MODE=installed: a
# cmake --install of this build into a scratch prefix) or embedded
# (MODE=embedded: add_subdirectory of the source tree), runs it on a
# generated table set and checks its lines against the program's. The
# consumer is compiled with this build's compiler (CXX_COMPILER), whose
# runtimes an instrumented build of the library needs.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(consumer_build ${WORK_DIR}/build)

if(MODE STREQUAL "installed")
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${PROJECT_BUILD_DIR} --prefix ${prefix})
  foreach(f include/ocean_retrieval/ocean_retrieval.h bin/ocean_retrieval bin/ocean_retrieval_batch bin/make_tables)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
  # The installed headers must not reach into the library's internals.
  file(GLOB_RECURSE installed_headers ${prefix}/include/*)
  foreach(h ${installed_headers})
    file(STRINGS ${h} internal REGEX "#include \"(driver|lut|interp|inversion|api)/")
    if(internal)
      message(FATAL_ERROR "${h} includes an internal header: ${internal}")
    endif()
  endforeach()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/cpp -B ${consumer_build} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
  set(program ${prefix}/bin/ocean_retrieval)
else()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/cpp -B ${consumer_build} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DOCEAN_RETRIEVAL_SOURCE_DIR=${SOURCE_DIR})
  if(EXISTS ${consumer_build}/ocean_retrieval/tests)
    message(FATAL_ERROR "the embedded project built its tests")
  endif()
  set(program ${PROJECT_BUILD_DIR}/bin/ocean_retrieval)
endif()
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
run(${CMAKE_COMMAND} --build ${consumer_build} -j ${cores})

# Three observations: the demo's, one outside the table geometry, one in glint.
set(tables ${WORK_DIR}/tables)
run(${MAKE_TABLES} ${tables})
file(READ ${SOURCE_DIR}/examples/ocean_input.csv demo)
string(REGEX REPLACE "\n$" "" demo "${demo}")
set(extra_lines
  "86.0, 0.0, 20.0, 100.5, 3.0, 4.0, 0.1, 0.07, 0.04, 0.02, 0.015, 0.012, 0.011"
  "30.0, 0.0, 30.0, 180.0, 1.0, 1.0, 0.1, 0.07, 0.04, 0.02, 0.015, 0.012, 0.011")
set(observations "${demo}")
foreach(l ${extra_lines})
  string(APPEND observations "\n${l}")
endforeach()
file(WRITE ${WORK_DIR}/observations.csv "${observations}\n")
run(${consumer_build}/consumer ${tables} ${WORK_DIR}/observations.csv)
string(REPLACE "\n" ";" consumer_lines "${run_output}")

# The program's line for each observation alone.
string(REPLACE "\n" ";" input_lines "${observations}")
list(GET input_lines 0 header)
list(REMOVE_AT input_lines 0)
set(k 1)
foreach(line ${input_lines})
  set(dir ${WORK_DIR}/run${k})
  file(MAKE_DIRECTORY ${dir})
  file(GLOB table_files ${tables}/*)
  file(COPY ${table_files} DESTINATION ${dir})
  file(WRITE ${dir}/ocean_input.csv "${header}\n${line}\n")
  execute_process(COMMAND ${program} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ocean_retrieval failed in ${dir}")
  endif()
  file(STRINGS ${dir}/ocean_retrieval.csv program_lines)
  list(GET program_lines 1 expected)
  list(GET consumer_lines ${k} got)
  if(NOT got STREQUAL expected)
    message(FATAL_ERROR "observation ${k}:\n consumer: '${got}'\n program:  '${expected}'")
  endif()
  math(EXPR k "${k} + 1")
endforeach()
message(STATUS "consumer (${MODE}) gives the program's lines")
