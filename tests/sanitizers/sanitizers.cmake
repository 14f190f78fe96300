# Every sanitized program carries its sanitizer options and suppression
# files (this directory), so it runs the same under CTest, at build time (test
# discovery, the asset packer), under a fuzzer or by hand. Options given in
# ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS still take precedence.
add_library(orvane_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/defaults.cpp)
target_compile_definitions(orvane_sanitizer_defaults PRIVATE ORVANE_SANITIZER_DIR="${CMAKE_CURRENT_LIST_DIR}")
link_libraries(orvane_sanitizer_defaults)
