# cmake -P script: install the build tree into a fresh prefix, then build and
# run the consumer program four times: against the static library and against
# the shared one, each with find_package(kestrun) and with pkg-config; each
# build must link the library it asked for (a shared build needs
# libkestrun.so.MAJOR, a static one does not).
# Then the same for the C consumer (consumer/c): a project of LANGUAGES C, and
# cc with pkg-config (--static for kestrun-static), so that a program that
# never names the C++ runtime still links the C++ library.
# Also checks that the installed tool runs, giving the version the installed
# library and headers give, and that its man page is in place.
include(${CMAKE_CURRENT_LIST_DIR}/../support/run.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f bin/kestrun include/kestrun/kestrun.hpp include/kestrun/kestrun.h
          include/kestrun/kestrun_version.h include/kestrun/kestrun_export.h
          include/kestrun/archive.h include/kestrun/volumes.h)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE man_pages ${prefix}/share/man/man1/kestrun.1)
file(GLOB_RECURSE pc_files ${prefix}/*/kestrun.pc ${prefix}/*/kestrun-static.pc)
file(GLOB_RECURSE libs ${prefix}/*/libkestrun.a ${prefix}/*/libkestrun.so)
list(LENGTH pc_files pc_count)
list(LENGTH libs lib_count)
if(NOT man_pages OR NOT pc_count EQUAL 2 OR NOT lib_count EQUAL 2)
  message(FATAL_ERROR "man page, pkg-config files or libraries missing: '${man_pages}' '${pc_files}' '${libs}'")
endif()

run(${prefix}/bin/kestrun --version)
if(NOT RUN_OUTPUT MATCHES "^kestrun ([0-9]+\\.[0-9]+\\.[0-9]+)\n$")
  message(FATAL_ERROR "installed kestrun --version printed: ${RUN_OUTPUT}")
endif()
# The consumer prints the installed library's kestrun_version(), which its
# headers' macros agree with: the tool must say the same.
set(version ${CMAKE_MATCH_1})

list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
set(flags_arg "")
set(c_flags_arg "")
if(EXTRA_FLAGS)
  set(flags_arg "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
  set(c_flags_arg "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
endif()
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")

# consumer(NAME PROGRAM SHARED [WORD]): runs PROGRAM in a directory of its
# own, with the installed library directory on the loader's path (a
# pkg-config build has no run path), and checks what it printed ("[WORD ]consumer
# ok VERSION") and what it links.
function(consumer name program shared)
  set(word "")
  if(ARGC GREATER 3)
    set(word "${ARGV3} ")
  endif()
  file(MAKE_DIRECTORY ${WORK_DIR}/run-${name})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${program} ${WORK_DIR}/run-${name})
  if(NOT RUN_OUTPUT STREQUAL "${word}consumer ok ${version}\n")
    message(FATAL_ERROR "consumer (${name}) printed: ${RUN_OUTPUT}")
  endif()
  if(OBJDUMP)
    run(${OBJDUMP} -p ${program})
    if(RUN_OUTPUT MATCHES "NEEDED +libkestrun\\.so")
      set(needs TRUE)
    else()
      set(needs FALSE)
    endif()
    if(NOT needs STREQUAL shared)
      message(FATAL_ERROR "consumer (${name}): needs libkestrun.so: ${needs}, want ${shared}")
    endif()
  endif()
endfunction()

foreach(kind static shared)
  if(kind STREQUAL "static")
    set(target kestrun::kestrun)
    set(pc kestrun-static)
    set(shared FALSE)
  else()
    set(target kestrun::kestrun_shared)
    set(pc kestrun)
    set(shared TRUE)
  endif()

  # CMake package.
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build-${kind}-cmake -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DKESTRUN_TARGET=${target}
      ${flags_arg})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build-${kind}-cmake)
  consumer(${kind}-cmake ${WORK_DIR}/build-${kind}-cmake/consumer ${shared})

  # pkg-config.
  run(pkg-config --cflags --libs ${pc})
  string(STRIP "${RUN_OUTPUT}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run(${CXX} -std=c++17 ${extra} ${CONSUMER_DIR}/main.cpp ${pc_flags}
      -o ${WORK_DIR}/consumer-${kind}-pc)
  consumer(${kind}-pc ${WORK_DIR}/consumer-${kind}-pc ${shared})

  # The C program, by a C-only CMake project and by cc with pkg-config.
  if(CC)
    run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}/c -B ${WORK_DIR}/build-${kind}-c-cmake -G ${GENERATOR}
        -DCMAKE_C_COMPILER=${CC} -DCMAKE_PREFIX_PATH=${prefix} -DKESTRUN_TARGET=${target}
        ${c_flags_arg})
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/build-${kind}-c-cmake)
    consumer(${kind}-c-cmake ${WORK_DIR}/build-${kind}-c-cmake/c_consumer ${shared} c)

    if(shared)
      run(pkg-config --cflags --libs ${pc})
    else()
      run(pkg-config --static --cflags --libs ${pc})
    endif()
    string(STRIP "${RUN_OUTPUT}" pc_flags)
    separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
    run(${CC} -std=c99 -Wall -Wextra -Werror ${extra} ${CONSUMER_DIR}/c/main.c ${pc_flags}
        -o ${WORK_DIR}/c-consumer-${kind}-pc)
    consumer(${kind}-c-pc ${WORK_DIR}/c-consumer-${kind}-pc ${shared} c)
  endif()
endforeach()

# The Python module, as installed: found where the prefix puts it, and
# finding the installed library by itself (no KESTRUN_LIBRARY). Not for a
# sanitized library, whose runtime the interpreter cannot load late.
find_program(python3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(python3 AND NOT EXTRA_FLAGS)
  if(NOT EXISTS ${prefix}/lib/python3/dist-packages/kestrun/__init__.py)
    message(FATAL_ERROR "the Python module is not installed under ${prefix}/lib/python3/dist-packages")
  endif()
  file(WRITE ${WORK_DIR}/list.py
       "import sys\nimport kestrun\nwith kestrun.open(sys.argv[1]) as a:\n"
       "    print([e.name for e in a], kestrun.__version__)\n")
  run(${CMAKE_COMMAND} -E env --unset=KESTRUN_LIBRARY PYTHONPATH=${prefix}/lib/python3/dist-packages
      ${python3} ${WORK_DIR}/list.py ${WORK_DIR}/run-static-c-pc/c.kst)
  if(NOT RUN_OUTPUT STREQUAL "['hello.txt'] ${version}\n")
    message(FATAL_ERROR "the installed Python module printed: ${RUN_OUTPUT}")
  endif()
endif()

file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "installed package works, static and shared, with find_package and with pkg-config")
