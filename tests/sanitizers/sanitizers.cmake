# Every sanitized program carries its sanitizer options and suppression
# files (this directory), so it runs the same under CTest, at build time (test
# discovery, the asset packer), under a fuzzer or by hand. Options given in
# ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS still take precedence.
add_library(orvane_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/defaults.cpp)
target_compile_definitions(orvane_sanitizer_defaults PRIVATE ORVANE_SANITIZER_DIR="${CMAKE_CURRENT_LIST_DIR}")
# Programs only: a library that carried them too would define them twice in a
# program that links its libraries whole (the window's, for its page module).
link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:orvane_sanitizer_defaults>")
