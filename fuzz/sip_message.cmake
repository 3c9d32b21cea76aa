qz_fuzz(fuzz_sip_message ${CMAKE_CURRENT_SOURCE_DIR}/sip_message.cpp sip)
