# public_header installs the tree into a temporary prefix and checks that the
# installed headers are the public interface alone (tests/public).
if(NOT WIN32 AND TARGET kestrun_cli)
  set(_public_flags "")
  if(KESTRUN_SANITIZE)
    set(_public_flags "-fsanitize=address,undefined")
  endif()
  add_test(NAME public_header
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DWORK_DIR=${CMAKE_BINARY_DIR}/test-dirs/public_header
      -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/public
      -DCXX=${CMAKE_CXX_COMPILER}
      -DCC=${CMAKE_C_COMPILER}
      -DEXTRA_FLAGS=${_public_flags}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/public/public_header_test.cmake)
  # Installing writes the pkg-config file in the build tree first: one
  # install at a time.
  set_tests_properties(public_header PROPERTIES TIMEOUT 300 RESOURCE_LOCK kestrun_install)
  if(TEST cli_install)
    set_property(TEST cli_install APPEND PROPERTY RESOURCE_LOCK kestrun_install)
  endif()
endif()

# capi_test: the C API from a C program, linked by the C compiler against the
# shipped static library (which must bring the C++ runtime along).
if(NOT WIN32 AND TARGET kestrun)
  add_executable(capi_test ${CMAKE_CURRENT_SOURCE_DIR}/public/capi_test.c)
  set_target_properties(capi_test PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
  target_link_libraries(capi_test PRIVATE kestrun)
  add_test(NAME capi COMMAND capi_test ${CMAKE_BINARY_DIR}/test-dirs/capi)
  set_tests_properties(capi PROPERTIES ENVIRONMENT "TZ=UTC" TIMEOUT 300)
endif()

# python_module: the Python module (python/kestrun) over the built shared
# library, with pytest. Not under the sanitizers: their runtimes cannot be
# loaded into the interpreter after it has started.
# The system's interpreter first: Debian's python3-pytest serves it.
find_program(KESTRUN_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KESTRUN_PYTHON3 NAMES python3)
if(NOT WIN32 AND TARGET kestrun_shared AND KESTRUN_PYTHON3 AND NOT KESTRUN_SANITIZE)
  add_test(NAME python_module
    COMMAND ${KESTRUN_PYTHON3} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/python/tests)
  set_tests_properties(python_module PROPERTIES TIMEOUT 300
    ENVIRONMENT "TZ=UTC;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;KESTRUN_LIBRARY=$<TARGET_FILE:kestrun_shared>;PYTHONDONTWRITEBYTECODE=1")
endif()
