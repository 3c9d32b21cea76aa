qz_fuzz(fuzz_lanthor_frames ${CMAKE_CURRENT_SOURCE_DIR}/lanthor_frames.cpp program)
