# qz_lazy_libraries(TARGET [PUBLIC pkgtargets...] [PRIVATE pkgtargets...]): TARGET
# compiles against the imported (pkg-config) targets' headers but does not link their
# shared libraries: it gets stubs of every function they export instead, which open the
# library on the first call (tools/lazy_stubs.py, platform/dl/QzPlatformLazy.h). The
# program then starts without them; whoever links TARGET gets the stubs.
function(qz_lazy_libraries target)
  cmake_parse_arguments(QL "" "" "PUBLIC;PRIVATE" ${ARGN})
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
  set(stubs ${CMAKE_BINARY_DIR}/generated/lazy/${target}_lazy_stubs.c)
  add_custom_command(
    OUTPUT ${stubs}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tools/lazy_stubs.py ${stubs} ${target} ${libraries}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/lazy_stubs.py ${libraries}
    COMMENT "Stubs that load ${target}'s shared libraries on first use"
    VERBATIM)
  target_sources(${target} PRIVATE ${stubs})
  target_link_libraries(${target} PUBLIC ${CMAKE_DL_LIBS})
endfunction()
