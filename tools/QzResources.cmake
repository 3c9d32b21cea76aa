# qz_embed_resources(TARGET DIR): compiles every file DIR/TYPE/NAME[.ext] into TARGET as
# the resource of type TYPE named NAME (a decimal NAME is the resource's id). The table
# (g_QzResourceTable) is generated into the build folder; the bytes are pulled in by
# the assembler's .incbin, so an edited resource only rebuilds the table's object.
function(qz_embed_resources target dir)
  file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*/*)
  list(SORT files)
  set(asm "")
  set(decls "")
  set(rows "")
  set(deps "")
  set(i 0)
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
  set(out ${CMAKE_BINARY_DIR}/generated/QzResourceTable.cpp)
  file(WRITE ${out}.new
"// Generated from resources/ by tools/QzResources.cmake; do not edit.
#include \"platform/resources/QzPlatformResources.h\"

${asm}
${decls}
const QzResourceEntry g_QzResourceTable[] = {
${rows}    {nullptr, 0u, nullptr, nullptr, nullptr},
};
")
  configure_file(${out}.new ${out} COPYONLY) # touched only when it changed
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${deps}")
endfunction()
