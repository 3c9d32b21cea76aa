qz_fuzz(fuzz_pvc_packet ${CMAKE_CURRENT_SOURCE_DIR}/pvc_packet.cpp QzCodec)
