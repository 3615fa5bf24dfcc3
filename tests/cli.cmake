# The command-line tool's tests run the built `kestrun` as a real process;
# its path reaches them through KESTRUN_CLI, compiled in. The parsers and
# formatters are also checked directly through kestrun_cli_core.
#
# cli_install installs the tree into a temporary prefix and builds a small
# program against it four times: the static and the shared library, each with
# find_package(kestrun) and with pkg-config. library_symbols installs it too
# and checks with nm that the installed libraries define no global name
# outside kestrun_ and namespace kestrun.
if(TARGET cli_tests AND TARGET kestrun_cli)
  add_dependencies(cli_tests kestrun_cli)
  target_link_libraries(cli_tests PRIVATE kestrun_cli_core)
  target_compile_definitions(cli_tests PRIVATE KESTRUN_CLI_PATH="$<TARGET_FILE:kestrun_cli>"
                                                KESTRUN_PROJECT_VERSION="${PROJECT_VERSION}")

  set(_sanitize "")
  if(KESTRUN_SANITIZE)
    set(_sanitize "-fsanitize=address,undefined")
  endif()
  add_test(NAME cli_install
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DWORK_DIR=${CMAKE_BINARY_DIR}/test-dirs/cli_install
      -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/cli/consumer
      -DCXX=${CMAKE_CXX_COMPILER}
      -DCC=${CMAKE_C_COMPILER}
      -DOBJDUMP=${CMAKE_OBJDUMP}
      "-DGENERATOR=${CMAKE_GENERATOR}"
      -DEXTRA_FLAGS=${_sanitize}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/cli/install_test.cmake)
  set_tests_properties(cli_install PROPERTIES TIMEOUT 300 ENVIRONMENT "TZ=UTC")

  find_program(KESTRUN_CXXFILT NAMES c++filt)
  add_test(NAME library_symbols
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DWORK_DIR=${CMAKE_BINARY_DIR}/test-dirs/library_symbols
      -DNM=${CMAKE_NM}
      -DOBJDUMP=${CMAKE_OBJDUMP}
      -DMAJOR=${KESTRUN_VERSION_MAJOR}
      -DCXXFILT=${KESTRUN_CXXFILT}
      -DMAP=${PROJECT_SOURCE_DIR}/exports/kestrun.map
      -DREADELF=${CMAKE_READELF}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/cli/symbols_test.cmake)
  set_tests_properties(library_symbols PROPERTIES TIMEOUT 120)
endif()

# A file system that keeps no locks, preloaded into the tool by the tests of
# lock files (cli/lock_file_test.cpp). Built without the sanitizers: it is
# loaded before their runtimes, which the tests tell not to mind.
if(TARGET cli_tests AND NOT WIN32)
  add_library(kestrun_no_locks MODULE support/no_locks_shim.cpp)
  target_compile_options(kestrun_no_locks PRIVATE -fno-sanitize=all)
  target_link_options(kestrun_no_locks PRIVATE -fno-sanitize=all)
  target_link_libraries(kestrun_no_locks PRIVATE ${CMAKE_DL_LIBS})
  add_dependencies(cli_tests kestrun_no_locks)
  target_compile_definitions(cli_tests PRIVATE KESTRUN_NO_LOCKS_SHIM="$<TARGET_FILE:kestrun_no_locks>")
endif()
