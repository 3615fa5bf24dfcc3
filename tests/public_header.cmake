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
