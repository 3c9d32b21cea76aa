qz_fuzz(fuzz_message_file ${CMAKE_CURRENT_SOURCE_DIR}/message_file.cpp ui)
