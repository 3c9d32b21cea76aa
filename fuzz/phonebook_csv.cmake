qz_fuzz(fuzz_phonebook_csv ${CMAKE_CURRENT_SOURCE_DIR}/phonebook_csv.cpp ui)
