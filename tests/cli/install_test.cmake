# cmake -P script: install the build tree into a fresh prefix, then build and
# run the consumer program with find_package(kestrun) and with pkg-config.
# Also checks that the installed tool runs, giving the version the installed
# library and headers give, and that its man page is in place.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(RUN_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run-cmake ${WORK_DIR}/run-pc)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f bin/kestrun include/kestrun/kestrun.hpp include/kestrun/kestrun.h
          include/kestrun/kestrun_version.h include/kestrun/archive.h
          include/kestrun/volumes.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE man_pages ${prefix}/share/man/man1/kestrun.1)
file(GLOB_RECURSE pc_files ${prefix}/*/kestrun.pc)
file(GLOB_RECURSE libs ${prefix}/*/libkestrun.a)
if(NOT man_pages OR NOT pc_files OR NOT libs)
  message(FATAL_ERROR "man page, pkg-config file or library missing: '${man_pages}' '${pc_files}' '${libs}'")
endif()

run(${prefix}/bin/kestrun --version)
if(NOT RUN_OUTPUT MATCHES "^kestrun ([0-9]+\\.[0-9]+\\.[0-9]+)\n$")
  message(FATAL_ERROR "installed kestrun --version printed: ${RUN_OUTPUT}")
endif()
# The consumer prints the installed library's kestrun_version(), which its
# headers' macros agree with: the tool must say the same.
set(version ${CMAKE_MATCH_1})

# 1. CMake package.
set(flags_arg "")
if(EXTRA_FLAGS)
  set(flags_arg "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
endif()
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build-cmake -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} ${flags_arg})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build-cmake)
run(${WORK_DIR}/build-cmake/consumer ${WORK_DIR}/run-cmake)
if(NOT RUN_OUTPUT STREQUAL "consumer ok ${version}\n")
  message(FATAL_ERROR "consumer (CMake) printed: ${RUN_OUTPUT}")
endif()

# 2. pkg-config.
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags --libs kestrun)
string(STRIP "${RUN_OUTPUT}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
run(${CXX} -std=c++17 ${extra} ${CONSUMER_DIR}/main.cpp ${pc_flags} -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc ${WORK_DIR}/run-pc)
if(NOT RUN_OUTPUT STREQUAL "consumer ok ${version}\n")
  message(FATAL_ERROR "consumer (pkg-config) printed: ${RUN_OUTPUT}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "installed package works with find_package and with pkg-config")
