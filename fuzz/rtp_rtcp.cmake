qz_fuzz(fuzz_rtp_rtcp ${CMAKE_CURRENT_SOURCE_DIR}/rtp_rtcp.cpp media)
