qz_fuzz(fuzz_sip_receive ${CMAKE_CURRENT_SOURCE_DIR}/sip_receive.cpp sip)
target_sources(fuzz_sip_receive PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/QzBlockingCalls.cpp)
