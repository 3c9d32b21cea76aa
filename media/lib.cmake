# Speex narrow band comes from libspeex.
pkg_check_modules(SPEEX REQUIRED IMPORTED_TARGET speex)
# Loaded on its first call, like the toolkit: a start that places no call never maps it.
qz_lazy_libraries(media PUBLIC PkgConfig::SPEEX)
