# Install rules: the command-line tool (cli/CMakeLists.txt), the static and
# the shared library, their public headers, a CMake package and pkg-config
# files.
#
#   <libdir>/libkestrun.a                  static: kestrun::kestrun, kestrun-static.pc
#   <libdir>/libkestrun.so.MAJOR[.MINOR.PATCH], libkestrun.so
#                                          shared: kestrun::kestrun_shared, kestrun.pc
#
# Only the public headers are installed, all under <includedir>/kestrun, and
# programs name them with that folder (the include flag is <includedir>):
#   <includedir>/kestrun/kestrun.hpp       C++ interface (the one to include)
#   <includedir>/kestrun/kestrun.h         C header: the nine operations, and
#                                          natively the C API of capi.h
#   <includedir>/kestrun/capi.h            the C API for programs (readers,
#                                          writers), included by kestrun.h
#   <includedir>/kestrun/kestrun_version.h the version (made by CMake), included by both
#   <includedir>/kestrun/archive.h, codec.h, failure.h, volumes.h: the parts
#                                          of kestrun.hpp, which include one
#                                          another as "kestrun/....h"
# The library's own headers (archive/archive.h with the Context record,
# codec/codec_state.h, platform/...) stay in the source tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRUN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrun)
set(KESTRUN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kestrun)

target_include_directories(kestrun PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(kestrun_shared PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS kestrun kestrun_shared EXPORT kestrunTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# KESTRUN_API, which the public headers put on what the shared library exports.
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrun_export.h DESTINATION ${KESTRUN_INSTALL_INCLUDEDIR})

foreach(header
    include/kestrun.hpp
    include/kestrun.h
    include/kestrun/archive.h
    include/kestrun/capi.h
    include/kestrun/codec.h
    include/kestrun/failure.h
    include/kestrun/volumes.h)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${header})
    install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${KESTRUN_INSTALL_INCLUDEDIR})
  endif()
endforeach()
install(FILES ${KESTRUN_GENERATED_INCLUDE_DIR}/kestrun_version.h DESTINATION ${KESTRUN_INSTALL_INCLUDEDIR})

install(EXPORT kestrunTargets
        NAMESPACE kestrun::
        FILE kestrunTargets.cmake
        DESTINATION ${KESTRUN_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/kestrunConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kestrunConfig.cmake
  INSTALL_DESTINATION ${KESTRUN_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/kestrunConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kestrunConfig.cmake
  ${PROJECT_BINARY_DIR}/kestrunConfigVersion.cmake
  DESTINATION ${KESTRUN_INSTALL_CMAKEDIR})

# pkg-config: kestrun.pc links the shared library, kestrun-static.pc the
# static one (`pkg-config --libs kestrun-static`: with both in one directory,
# -lkestrun would always find the shared one first). Written at install time,
# so that the prefix recorded is the one actually installed into (also with
# `cmake --install --prefix DIR`); libdir and includedir are relative to it.
# Each install writes its files straight into its own destination, never
# through the build tree, so that two installs of one tree into two prefixes
# at once (the tests do that) cannot hand one the other's prefix.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_pc_dest "\$ENV{DESTDIR}${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(_pc_dest "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
foreach(_pc kestrun kestrun-static)
  set(_pc_in ${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in)
  install(CODE "
    set(KESTRUN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(KESTRUN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(KESTRUN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(_pc_file \"${_pc_dest}/${_pc}.pc\")
    message(STATUS \"Installing: \${_pc_file}\")
    configure_file(\"${_pc_in}\" \"\${_pc_file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_pc_file}\")
  ")
endforeach()

# The Python module (python/kestrun), where Debian's python3 looks:
# /usr/lib/python3/dist-packages for the prefix /usr, else
# PREFIX/lib/python3/dist-packages (on PYTHONPATH). It finds the library by
# the path recorded here at install time, so no compiler or ldconfig is needed.
install(CODE "
  set(_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(_py \"\${_prefix}/lib/python3/dist-packages/kestrun\")
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(KESTRUN_INSTALLED_LIBRARY \"${CMAKE_INSTALL_LIBDIR}/libkestrun.so.${KESTRUN_VERSION_MAJOR}\")
  else()
    set(KESTRUN_INSTALLED_LIBRARY \"\${_prefix}/${CMAKE_INSTALL_LIBDIR}/libkestrun.so.${KESTRUN_VERSION_MAJOR}\")
  endif()
  set(_file \"\$ENV{DESTDIR}\${_py}/__init__.py\")
  message(STATUS \"Installing: \${_file}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/python/kestrun/__init__.py\" \"\${_file}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_file}\")
")
