qz_fuzz(fuzz_sip_dialogs ${CMAKE_CURRENT_SOURCE_DIR}/sip_dialogs.cpp sip)
