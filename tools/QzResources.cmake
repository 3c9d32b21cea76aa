# qz_embed_resources(TARGET DIR...): compiles every file DIR/TYPE/NAME[.ext] of each DIR
# into TARGET as the resource of type TYPE named NAME (a decimal NAME is the resource's id). The table
# (g_QzResourceTable) is generated into the build folder; the bytes are pulled in by
# the assembler's .incbin, so an edited resource only rebuilds the table's object.
function(qz_embed_resources target)
  set(asm "")
  set(decls "")
  set(rows "")
  set(deps "")
  set(i 0)
  foreach(dir ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*/*)
  list(SORT files)
  foreach(f ${files})
    file(RELATIVE_PATH rel ${dir} ${f})
    get_filename_component(type ${rel} DIRECTORY)
    get_filename_component(file_name ${f} NAME)
    string(REGEX REPLACE "\\..*$" "" name "${file_name}")
    if(name STREQUAL "" OR NOT name MATCHES "^[A-Za-z0-9_-]+$" OR NOT type MATCHES "^[A-Za-z0-9_]+$")
      continue() # dot files, README.md and the like are not resources
    endif()
    if(f MATCHES "[\"\\\\]")
      message(FATAL_ERROR "resource path with a quote or backslash: ${f}")
    endif()
    set(id 0)
    if(name MATCHES "^[1-9][0-9]*$" AND name LESS 4294967296)
      set(id ${name})
    endif()
    set(sym qz_resource_${i})
    string(APPEND asm
      "asm(\".section .rodata.qzresource,\\\"a\\\",@progbits\\n\"\n"
      "    \".balign 16\\n.globl ${sym}\\n.hidden ${sym}\\n${sym}:\\n\"\n"
      "    \".incbin \\\"${f}\\\"\\n\"\n"
      "    \".globl ${sym}_end\\n.hidden ${sym}_end\\n${sym}_end:\\n.byte 0\\n.previous\\n\");\n")
    string(APPEND decls "extern \"C\" __attribute__((visibility(\"hidden\"))) const uint8_t ${sym}[];\n"
                        "extern \"C\" __attribute__((visibility(\"hidden\"))) const uint8_t ${sym}_end[];\n")
    string(APPEND rows "    {\"${type}\", ${id}u, \"${name}\", ${sym}, ${sym}_end},\n")
    list(APPEND deps ${f})
    math(EXPR i "${i} + 1")
  endforeach()
  endforeach()
  set(out ${CMAKE_BINARY_DIR}/generated/QzResourceTable.cpp)
  # The assembler's .incbin is seen neither by the compiler's dependency list nor by the
  # compiler cache: a header of the resources' digests, made again whenever one changes,
  # stands for their bytes in both.
  set(stamp ${CMAKE_BINARY_DIR}/generated/QzResourceDigests.h)
  string(REPLACE ";" "|" stamp_files "${deps}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${stamp} -DFILES=${stamp_files} -P ${CMAKE_SOURCE_DIR}/tools/QzResourceDigests.cmake
    DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/tools/QzResourceDigests.cmake VERBATIM)
  file(WRITE ${out}.new
"// Generated from resources/ by tools/QzResources.cmake; do not edit.
#include \"platform/resources/QzPlatformResources.h\"
#include \"${stamp}\"

${asm}
${decls}
const QzResourceEntry g_QzResourceTable[] = {
${rows}    {nullptr, 0u, nullptr, nullptr, nullptr},
};
")
  configure_file(${out}.new ${out} COPYONLY) # touched only when it changed
  target_sources(${target} PRIVATE ${out} ${stamp})
  set_source_files_properties(${out} PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${deps}")
endfunction()

# qz_generate_art(OUT): draws the skin's artwork (tools/skin/make_skin_art.py) into OUT at
# configure time, again whenever the script or the built-in defaults change. Pictures
# that came out the same keep their time stamps, so nothing rebuilds for them.
function(qz_generate_art out)
  find_program(QZ_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT QZ_SYSTEM_PYTHON)
    message(FATAL_ERROR "python3 (with python3-cairo) is needed to draw the artwork")
  endif()
  set(script ${CMAKE_SOURCE_DIR}/tools/skin/make_skin_art.py)
  set(ini ${CMAKE_SOURCE_DIR}/resources/INI/130.ini)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${ini})
  set(fresh ${out}.new)
  file(REMOVE_RECURSE ${fresh})
  execute_process(COMMAND ${QZ_SYSTEM_PYTHON} ${script} ${ini} ${fresh} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "drawing the artwork failed (is python3-cairo installed?): ${err}")
  endif()
  file(GLOB_RECURSE drawn RELATIVE ${fresh} ${fresh}/*)
  file(GLOB_RECURSE kept RELATIVE ${out} ${out}/*)
  foreach(f ${kept})
    if(NOT f IN_LIST drawn)
      file(REMOVE ${out}/${f})
    endif()
  endforeach()
  foreach(f ${drawn})
    get_filename_component(d ${out}/${f} DIRECTORY)
    file(MAKE_DIRECTORY ${d})
    file(COPY_FILE ${fresh}/${f} ${out}/${f} ONLY_IF_DIFFERENT)
  endforeach()
  file(REMOVE_RECURSE ${fresh})
endfunction()
