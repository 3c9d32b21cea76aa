qz_fuzz(fuzz_sip_roundtrip ${CMAKE_CURRENT_SOURCE_DIR}/sip_roundtrip.cpp sip)
