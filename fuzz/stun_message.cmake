qz_fuzz(fuzz_stun_message ${CMAKE_CURRENT_SOURCE_DIR}/stun_message.cpp services)
