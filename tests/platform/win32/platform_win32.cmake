# The Windows platform layer against kernel32, run under wine. Included from
# the Windows test configuration (needs kestrun_testing, KESTRUN_WINE and the
# wine_prefix fixture with its environment).
add_executable(platform_win32_test ${CMAKE_CURRENT_LIST_DIR}/platform_win32_test.cpp)
target_link_libraries(platform_win32_test PRIVATE kestrun_testing)
target_link_options(platform_win32_test PRIVATE -static)
if(KESTRUN_WINE)
  kestrun_wine_environment(_platform_env)
  add_test(NAME platform_win32 COMMAND platform_win32_test platform-win32-run
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(platform_win32 PROPERTIES
    FIXTURES_REQUIRED wine_prefix
    ENVIRONMENT "${_platform_env}"
    ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:"
    TIMEOUT 300)
endif()
