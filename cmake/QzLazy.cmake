include_guard(GLOBAL)

# Stubs that load a shared library on its first call are x86-64 code; elsewhere, or with
# WEMBREL_LAZY_STUBS off, the libraries are linked as usual.
option(WEMBREL_LAZY_STUBS "Load the toolkit, HTTP, sound and codec libraries on first use (x86-64)" ON)
if(WEMBREL_LAZY_STUBS AND NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  message(STATUS "No load-on-first-use stubs for ${CMAKE_SYSTEM_PROCESSOR}: the shared libraries are linked")
  set_property(GLOBAL PROPERTY WEMBREL_LAZY_STUBS_USED OFF)
else()
  set_property(GLOBAL PROPERTY WEMBREL_LAZY_STUBS_USED ${WEMBREL_LAZY_STUBS})
endif()

# qz_lazy_libraries(TARGET [PUBLIC pkgtargets...] [PRIVATE pkgtargets...]): TARGET, a
# static library, compiles against the imported (pkg-config) targets' headers. With the
# stubs, it does not link their shared libraries: once the library is archived, it gets a
# stub for each of their functions that its own code calls (tools/lazy_stubs.py,
# platform/dl/QzPlatformLazy.h), which opens the library on the first call; the program
# then starts without them. Code that calls those libraries itself links their targets.
# Without the stubs the targets are linked as given.
function(qz_lazy_libraries target)
  cmake_parse_arguments(QL "" "" "PUBLIC;PRIVATE" ${ARGN})
  get_property(stubs_used GLOBAL PROPERTY WEMBREL_LAZY_STUBS_USED)
  if(NOT stubs_used)
    foreach(scope PUBLIC PRIVATE)
      if(QL_${scope})
        target_link_libraries(${target} ${scope} ${QL_${scope}})
      endif()
    endforeach()
    return()
  endif()
  set(libraries "")
  foreach(scope PUBLIC PRIVATE)
    foreach(pkg ${QL_${scope}})
      get_target_property(dirs ${pkg} INTERFACE_INCLUDE_DIRECTORIES)
      if(dirs)
        target_include_directories(${target} SYSTEM ${scope} ${dirs})
      endif()
      get_target_property(options ${pkg} INTERFACE_COMPILE_OPTIONS)
      if(options)
        target_compile_options(${target} ${scope} ${options})
      endif()
      get_target_property(links ${pkg} INTERFACE_LINK_LIBRARIES)
      foreach(lib ${links})
        if(lib MATCHES "\\.so$" AND NOT lib IN_LIST libraries)
          list(APPEND libraries ${lib})
        elseif(lib AND NOT lib MATCHES "\\.so$")
          target_link_libraries(${target} ${scope} ${lib})
        endif()
      endforeach()
    endforeach()
  endforeach()
  # The stubs are made from the archive's own undefined symbols, so they are added to it
  # once it is made: a step of its own before would need the objects it is made of.
  set(stubs ${CMAKE_BINARY_DIR}/generated/lazy/${target}_lazy_stubs)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/lazy_stubs.py --archive $<TARGET_FILE:${target}> --ar ${CMAKE_AR}
            --cc ${CMAKE_C_COMPILER} --include ${CMAKE_SOURCE_DIR} ${stubs} ${target} ${libraries}
    COMMENT "Stubs that load ${target}'s shared libraries on first use"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/tools/lazy_stubs.py)
  target_link_libraries(${target} PUBLIC ${CMAKE_DL_LIBS})
endfunction()
