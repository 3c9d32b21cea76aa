qz_fuzz(fuzz_trace_mask ${CMAKE_CURRENT_SOURCE_DIR}/trace_mask.cpp app)
