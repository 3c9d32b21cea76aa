qz_fuzz(fuzz_codec_wrappers ${CMAKE_CURRENT_SOURCE_DIR}/codec_wrappers.cpp media)
