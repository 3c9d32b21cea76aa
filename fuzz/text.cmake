qz_fuzz(fuzz_text ${CMAKE_CURRENT_SOURCE_DIR}/text.cpp QzUtils)
