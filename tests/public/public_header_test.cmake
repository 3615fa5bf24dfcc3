# cmake -P script: install the build tree into a fresh prefix and check that
# what a program sees there is the public interface only: no folder of the
# library's own headers, every installed header compiling alone, and a small
# program (public/main.cpp) built with pkg-config's flags that finds the
# working record only declared.
cmake_policy(SET CMP0057 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/../support/run.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/run)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Headers: all of them directly in include/kestrun, none of the internal ones.
file(GLOB_RECURSE installed RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT "kestrun/kestrun.hpp" IN_LIST installed)
  message(FATAL_ERROR "kestrun/kestrun.hpp not installed: ${installed}")
endif()
foreach(f IN LISTS installed)
  if(NOT f MATCHES "^kestrun/[^/]+\\.(h|hpp)$")
    message(FATAL_ERROR "installed outside include/kestrun, or in a subfolder: ${f}")
  endif()
  if(f MATCHES "codec_state|platform|writer_internal|chain")
    message(FATAL_ERROR "an internal header is installed: ${f}")
  endif()
endforeach()

# pkg-config's include flag is the folder above kestrun/.
file(GLOB_RECURSE pc_files ${prefix}/*/kestrun.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags kestrun)
string(STRIP "${RUN_OUTPUT}" cflags)
if(NOT cflags STREQUAL "-I${prefix}/include")
  message(FATAL_ERROR "pkg-config --cflags kestrun gave '${cflags}', not -I${prefix}/include")
endif()
# Linked with the static library, so that the program runs without a library path.
run(pkg-config --libs kestrun-static)
string(STRIP "${RUN_OUTPUT}" libs)
separate_arguments(libs UNIX_COMMAND "${libs}")
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")

# Each installed header alone, as the first and only include of a file.
foreach(f IN LISTS installed)
  file(WRITE ${WORK_DIR}/alone.cpp "#include <${f}>\n")
  run(${CXX} -std=c++17 -Wall -Wextra -Werror ${extra} -fsyntax-only -I${prefix}/include ${WORK_DIR}/alone.cpp)
endforeach()

# The C header in C, as a C program includes it.
if(CC)
  file(WRITE ${WORK_DIR}/alone.c "#include <kestrun/kestrun.h>\nint main(void) { return kestrun_version() == 0; }\n")
  run(${CC} -std=c99 -Wall -Wextra -Werror -pedantic ${extra} -fsyntax-only -I${prefix}/include ${WORK_DIR}/alone.c)
endif()

# The C++ header under C++14: refused with its own one error, before the
# standard library says anything.
file(WRITE ${WORK_DIR}/old.cpp "#include <kestrun/kestrun.hpp>\n")
execute_process(COMMAND ${CXX} -std=c++14 -fsyntax-only -I${prefix}/include ${WORK_DIR}/old.cpp
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "error:" errors "${err}")
list(LENGTH errors error_count)
if(rc EQUAL 0 OR NOT error_count EQUAL 1 OR NOT err MATCHES "kestrun.hpp needs C\\+\\+17")
  message(FATAL_ERROR "kestrun.hpp under C++14: want one error naming C++17, got (${rc}):\n${err}")
endif()

run(${CXX} -std=c++17 -Wall -Wextra -Werror ${extra} ${SOURCE_DIR}/main.cpp -I${prefix}/include ${libs}
    -o ${WORK_DIR}/public)
run(${WORK_DIR}/public ${WORK_DIR}/run)
if(NOT RUN_OUTPUT STREQUAL "public ok\n")
  message(FATAL_ERROR "public program printed: ${RUN_OUTPUT}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "installed headers are the public interface alone")
