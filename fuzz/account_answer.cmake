qz_fuzz(fuzz_account_answer ${CMAKE_CURRENT_SOURCE_DIR}/account_answer.cpp ui)
