qz_fuzz(fuzz_ilbc_decode ${CMAKE_CURRENT_SOURCE_DIR}/ilbc_decode.cpp QzCodec)
