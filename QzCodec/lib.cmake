# The voice library computes in 32-bit floats where its formats fix the numbers: no
# fused multiply-add, so every build gives the same samples.
target_compile_options(QzCodec PRIVATE -ffp-contract=off -fno-fast-math)

# GSM 06.10 full rate comes from libgsm (no pkg-config file: its header lives in gsm/).
find_path(GSM_INCLUDE_DIR gsm.h PATH_SUFFIXES gsm REQUIRED)
find_library(GSM_LIBRARY gsm REQUIRED)
target_include_directories(QzCodec PRIVATE ${GSM_INCLUDE_DIR})
target_link_libraries(QzCodec PUBLIC ${GSM_LIBRARY})
