qz_fuzz(fuzz_ini ${CMAKE_CURRENT_SOURCE_DIR}/ini.cpp app)
