# Each subsystem folder registers its sources with kestrun_sources(); the top
# level then builds the core library (and its fault-injection twin) from them.
function(kestrun_sources)
  foreach(src IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY KESTRUN_CORE_SOURCES
                 ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
endfunction()
