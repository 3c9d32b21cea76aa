qz_fuzz(fuzz_sip_url ${CMAKE_CURRENT_SOURCE_DIR}/sip_url.cpp sip)
