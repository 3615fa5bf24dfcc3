# cmake -P script: install the build tree into a fresh prefix and check, with
# nm, every global symbol the installed libraries define. A program links
# libkestrun next to its own code and other libraries, so the library may
# define only names of its own:
#   - C names starting with kestrun_ (kestrun.h, kestrun_version.h);
#   - C++ names in namespace kestrun, also its typeinfo, vtables, guard
#     variables and the statics of its functions.
# The format's own names (Archive, Split, Remplace ...) belong to KESTRUN.DLL
# only; a program's Archive() must never meet one in the native library.
#
# libkestrun.a also holds the weak copies (W, V, u) the compiler makes of the
# standard library's inline and template code in every object file, and the
# personality routine's references (DW.ref.*): they cannot be avoided, and
# the linker merges them with the program's own copies instead of clashing.
# They are allowed there and nowhere else: libkestrun.so exports none.
#
# Also checks the shared library's SONAME: libkestrun.so.MAJOR.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DNM=nm [-DOBJDUMP=objdump] [-DMAJOR=N]
#         [-DCXXFILT=c++filt] -P symbols_test.cmake
#   cmake -DLIBS="a.a;b.so" -DNM=nm -P symbols_test.cmake   (check given files only)
if(NOT NM)
  message(FATAL_ERROR "usage: cmake -DBUILD_DIR=... -DWORK_DIR=... -DNM=... -P symbols_test.cmake")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../support/run.cmake)

if(LIBS)
  set(static_libs)
  set(shared_libs)
  foreach(lib IN LISTS LIBS)
    if(lib MATCHES "\\.a$")
      list(APPEND static_libs ${lib})
    else()
      list(APPEND shared_libs ${lib})
    endif()
  endforeach()
else()
  set(prefix ${WORK_DIR}/prefix)
  file(REMOVE_RECURSE ${WORK_DIR})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
  file(GLOB_RECURSE static_libs ${prefix}/*/libkestrun.a)
  # The real file, not its links: libkestrun.so.MAJOR.MINOR.PATCH.
  file(GLOB_RECURSE shared_libs ${prefix}/*/libkestrun.so.*.*.*)
  if(NOT static_libs OR NOT shared_libs)
    message(FATAL_ERROR "libraries not installed: static '${static_libs}', shared '${shared_libs}'")
  endif()
  if(OBJDUMP AND DEFINED MAJOR)
    foreach(lib IN LISTS shared_libs)
      run(${OBJDUMP} -p ${lib})
      if(NOT RUN_OUTPUT MATCHES "SONAME +libkestrun\\.so\\.${MAJOR}\n")
        message(FATAL_ERROR "${lib}: SONAME is not libkestrun.so.${MAJOR}:\n${RUN_OUTPUT}")
      endif()
      get_filename_component(dir ${lib} DIRECTORY)
      foreach(link libkestrun.so libkestrun.so.${MAJOR})
        if(NOT EXISTS ${dir}/${link})
          message(FATAL_ERROR "not installed: ${dir}/${link}")
        endif()
      endforeach()
    endforeach()
  endif()
endif()

# Mangled names (nm without demangling, so that a return type or a template
# argument cannot make a name look like another): an optional special prefix
# (typeinfo TI, its name TS, vtable TV, VTT TT, guard variable GV, reference
# temporary GR, TLS init/wrapper TH/TW, thunks Th/Tv with their offsets), an
# optional Z for a function's local entity, then a nested name whose first
# component is the namespace.
set(special "(T[ISVTHW]|G[VR]|T[hv][n0-9_]+)?Z?N[rVKRO]*")
set(own_re "^(kestrun_[A-Za-z0-9_]*|_Z${special}7kestrun[0-9A-Za-z_].*)$")
# The standard library's: std:: (St, and the abbreviations Sa Sb Ss Si So Sd)
# or __gnu_cxx::, nested or not, and the placement forms of operator new and
# delete, inline in <new>.
set(std_re "^(_Z(T[ISVTHW]|G[VR])?Z?(N[rVKRO]*)?S[tabsiod].*|_Z(T[ISVTHW]|G[VR])?Z?N[rVKRO]*9__gnu_cxx.*|_Zn[wa][mj]Pv|_Zd[la]PvS_|DW\\.ref\\..*)$")

# check(LIB ALLOW_WEAK_STD [NM-FLAGS...]): appends "lib: symbol (type)" for
# every offending global definition to `problems` in the caller.
function(check lib allow_weak_std)
  run(${NM} -P -g --defined-only ${ARGN} ${lib})
  string(REPLACE ";" "\\;" text "${RUN_OUTPUT}")
  string(REPLACE "\n" ";" lines "${text}")
  set(bad)
  set(count 0)
  foreach(line IN LISTS lines)
    # "name type [value [size]]"; archive member headers "lib[member.o]:" skipped.
    if(NOT line MATCHES "^([^ ]+) ([A-Za-z]) ")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    math(EXPR count "${count} + 1")
    if(name MATCHES "${own_re}")
      continue()
    endif()
    if(allow_weak_std AND type MATCHES "^[WVu]$" AND name MATCHES "${std_re}")
      continue()
    endif()
    list(APPEND bad "${name} (${type})")
  endforeach()
  if(count EQUAL 0)
    list(APPEND problems "${lib}: nm found no global symbol at all")
  endif()
  list(REMOVE_DUPLICATES bad)
  foreach(entry IN LISTS bad)
    if(CXXFILT AND entry MATCHES "^(_Z[^ ]*) ")
      execute_process(COMMAND ${CXXFILT} ${CMAKE_MATCH_1} OUTPUT_VARIABLE demangled
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      set(entry "${entry} = ${demangled}")
    endif()
    list(APPEND problems "${lib}: ${entry}")
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
  message(STATUS "${lib}: ${count} global symbols checked")
endfunction()

set(problems)
foreach(lib IN LISTS static_libs)
  check(${lib} TRUE)
endforeach()
foreach(lib IN LISTS shared_libs)
  # What a program can bind to: the dynamic symbol table (there even when the
  # library is stripped).
  check(${lib} FALSE -D)
  run(${NM} -D -P --defined-only ${lib})
  # The C functions and the C++ interface are there.
  foreach(name kestrun_archive kestrun_join kestrun_version _ZN7kestrun[0-9A-Za-z_]+)
    if(NOT RUN_OUTPUT MATCHES "(^|\n)${name} T ")
      list(APPEND problems "${lib}: exports no ${name}")
    endif()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems n)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR "${n} global symbols outside kestrun_ and namespace kestrun:\n  ${text}")
endif()
if(NOT LIBS)
  file(REMOVE_RECURSE ${WORK_DIR})
endif()
message(STATUS "every global symbol is kestrun_ or in namespace kestrun")
