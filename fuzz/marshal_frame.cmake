qz_fuzz(fuzz_marshal_frame ${CMAKE_CURRENT_SOURCE_DIR}/marshal_frame.cpp QzUtils)
