qz_fuzz(fuzz_jpeg ${CMAKE_CURRENT_SOURCE_DIR}/jpeg.cpp services)
