# The built-in defaults as a table made at build time from their INI text, by a generator
# built from the program's own INI reader. It is a plain host program: no checker's
# instrumentation, which its one run at build time does not need.
add_executable(zel_make_defaults_table ${CMAKE_SOURCE_DIR}/tools/defaults/make_defaults_table.cpp)
target_include_directories(zel_make_defaults_table PRIVATE ${CMAKE_SOURCE_DIR})
set_property(TARGET zel_make_defaults_table PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET zel_make_defaults_table PROPERTY LINK_OPTIONS "")
set(zel_defaults_ini ${CMAKE_SOURCE_DIR}/resources/INI/130.ini)
set(zel_defaults_table ${CMAKE_BINARY_DIR}/generated/ZelBuiltInDefaultsTable.cpp)
add_custom_command(
  OUTPUT ${zel_defaults_table}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND zel_make_defaults_table ${zel_defaults_ini} ${zel_defaults_table}
  DEPENDS zel_make_defaults_table ${zel_defaults_ini}
  COMMENT "Making the built-in defaults' table"
  VERBATIM)
target_sources(app PRIVATE ${zel_defaults_table})
