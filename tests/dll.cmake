# Tests of KESTRUN.DLL as Windows hosts see it.
#
# Windows build: the export and import tables (objdump), a C host that loads
# the DLL and runs a table of scenarios under wine, and the platform layer's
# kernel32 test program.
# Native build: the same nine operations from a C program (the kestrun_
# functions of kestrun.h, against libkestrun.a and libkestrun.so); when configured with -DKESTRUN_WIN32_BUILD_DIR=<a built
# Windows tree>, archives made by the DLL under wine and by the native library
# from the same files must be byte-identical.

set(KESTRUN_WIN32_BUILD_DIR "" CACHE PATH
    "A built Windows tree whose DLL the native build compares itself with")

# The environment every wine run gets: a prefix of its own in the build tree,
# no debug chatter, no Mono/Gecko installers, no display, UTC local time.
function(kestrun_wine_environment out_var)
  set(${out_var}
      "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix"
      "WINEDEBUG=-all"
      "WINEDLLOVERRIDES=mscoree,mshtml="
      "TZ=UTC"
      PARENT_SCOPE)
endfunction()

function(kestrun_add_wine_prefix_setup)
  kestrun_wine_environment(_env)
  add_test(NAME dll_wine_prefix COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/dll/wine-prefix.sh)
  set_tests_properties(dll_wine_prefix PROPERTIES
    FIXTURES_SETUP wine_prefix
    ENVIRONMENT "${_env}"
    ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:"
    TIMEOUT 300)
endfunction()

if(WIN32)
  add_executable(kestrun_host dll/host.c dll/host_support.c
                 dll/scenario_archive.c dll/scenario_ajoute.c dll/scenario_desarchive.c
                 dll/scenario_supprime.c dll/scenario_remplace.c dll/scenario_split.c
                 dll/scenario_library.c)
  target_include_directories(kestrun_host PRIVATE ${PROJECT_SOURCE_DIR}/include ${KESTRUN_GENERATED_INCLUDE_DIR})
  target_link_options(kestrun_host PRIVATE -static)
  set_target_properties(kestrun_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(kestrun_host kestrun_dll)

  # The calls while the path of their directory is pointed elsewhere: run by
  # the native build's dll_swap_race, which does the pointing.
  add_executable(kestrun_swap_host dll/swap_host.c dll/host_support.c)
  target_include_directories(kestrun_swap_host PRIVATE ${PROJECT_SOURCE_DIR}/include ${KESTRUN_GENERATED_INCLUDE_DIR})
  target_link_options(kestrun_swap_host PRIVATE -static)
  set_target_properties(kestrun_swap_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(kestrun_swap_host kestrun_dll)

  add_test(NAME dll_exports
           COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KESTRUN_MINGW_OBJDUMP}
                   -DDLL=$<TARGET_FILE:kestrun_dll>
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/dll/check_exports.cmake)

  if(KESTRUN_WINE)
    kestrun_add_wine_prefix_setup()
    kestrun_wine_environment(_env)
    # The emulator (wine) is put in front of the host by CMake.
    add_test(NAME dll_host_scenarios COMMAND kestrun_host run dll-host-run
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(dll_host_scenarios PROPERTIES
      FIXTURES_REQUIRED wine_prefix
      ENVIRONMENT "${_env}"
      ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:"
      TIMEOUT 300)
  else()
    message(WARNING "wine not found: the DLL host scenarios are not run")
  endif()

  # The kernel32 platform layer's own test program, under the same wine setup.
  include(${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/platform_win32.cmake)
else()
  # The same nine operations in the native libraries, as the kestrun_
  # functions, from a C program: against the static and the shared library.
  foreach(_variant c_api:kestrun c_api_shared:kestrun_shared)
    string(REPLACE ":" ";" _variant "${_variant}")
    list(GET _variant 0 _name)
    list(GET _variant 1 _lib)
    add_executable(${_name} dll/c_api.c)
    target_link_libraries(${_name} PRIVATE ${_lib})
    set_target_properties(${_name} PROPERTIES LINKER_LANGUAGE CXX)
    add_test(NAME ${_name} COMMAND ${_name} ${CMAKE_BINARY_DIR}/test-dirs/${_name})
    set_tests_properties(${_name} PROPERTIES TIMEOUT 120)
  endforeach()
endif()

if(NOT WIN32 AND KESTRUN_WIN32_BUILD_DIR)
  find_program(KESTRUN_WINE NAMES wine REQUIRED)
  add_executable(dll_native_compare dll/compare.cpp)
  target_link_libraries(dll_native_compare PRIVATE kestrun)
  target_include_directories(dll_native_compare PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  kestrun_add_wine_prefix_setup()
  kestrun_wine_environment(_env)
  add_test(NAME dll_native_identity
           COMMAND dll_native_compare ${KESTRUN_WINE}
                   ${KESTRUN_WIN32_BUILD_DIR}/kestrun_host.exe
                   ${CMAKE_BINARY_DIR}/dll-compare-run
                   $<TARGET_FILE:kestrun_cli>)
  set_tests_properties(dll_native_identity PROPERTIES
    FIXTURES_REQUIRED wine_prefix
    ENVIRONMENT "${_env}"
    ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:"
    TIMEOUT 300)

  # A symbolic link on the way to the DLL's directories, pointed at one
  # directory and then another by this side while the DLL works under wine.
  add_executable(dll_swap_race dll/swap_race.cpp)
  find_package(Threads REQUIRED)
  target_link_libraries(dll_swap_race PRIVATE Threads::Threads)
  add_test(NAME dll_swap_race
           COMMAND dll_swap_race ${KESTRUN_WINE} ${KESTRUN_WIN32_BUILD_DIR}/kestrun_swap_host.exe
                   ${CMAKE_BINARY_DIR}/dll-swap-run 100)
  set_tests_properties(dll_swap_race PROPERTIES
    FIXTURES_REQUIRED wine_prefix
    ENVIRONMENT "${_env}"
    ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:"
    TIMEOUT 300)
endif()
