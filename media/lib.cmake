# Speex narrow band comes from libspeex.
pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
target_link_libraries(media PUBLIC PkgConfig::SPEEX)
