qz_fuzz(fuzz_dns_answer ${CMAKE_CURRENT_SOURCE_DIR}/dns_answer.cpp QzNet)
