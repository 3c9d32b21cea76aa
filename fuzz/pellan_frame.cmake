qz_fuzz(fuzz_pellan_frame ${CMAKE_CURRENT_SOURCE_DIR}/pellan_frame.cpp services)
