# The voice library computes in 32-bit floats where its formats fix the numbers: no
# fused multiply-add, so every build gives the same samples.
# Square roots never set errno here, so that loops of them can run as vector code (the
# results are the same).
target_compile_options(QzCodec PRIVATE -ffp-contract=off -fno-fast-math -fno-math-errno)

# GSM 06.10 full rate comes from libgsm (no pkg-config file: its header lives in gsm/).
find_path(GSM_INCLUDE_DIR gsm.h PATH_SUFFIXES gsm REQUIRED)
find_library(GSM_LIBRARY gsm REQUIRED)
# Loaded on its first call, like the toolkit: a start that places no call never maps it.
add_library(QzGsm INTERFACE IMPORTED)
set_target_properties(QzGsm PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${GSM_INCLUDE_DIR}"
                                       INTERFACE_LINK_LIBRARIES "${GSM_LIBRARY}")
qz_lazy_libraries(QzCodec PRIVATE QzGsm)

# Plug-ins of the packet voice coder: every QzCodec/pvc/coders/NAME.cpp registers itself
# through PvcRegisterNAME, listed here for QzCodec/pvc/PvcRegistry.cpp.
file(GLOB qz_pvc_plugins CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/QzCodec/pvc/coders/*.cpp)
set(qz_pvc_list "")
foreach(plugin ${qz_pvc_plugins})
  get_filename_component(plugin_name ${plugin} NAME_WE)
  string(APPEND qz_pvc_list "QZ_PVC_PLUGIN(${plugin_name})\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/QzCodec/pvc/PvcPlugins.inc CONTENT "${qz_pvc_list}")
target_include_directories(QzCodec PRIVATE ${CMAKE_BINARY_DIR}/generated)
