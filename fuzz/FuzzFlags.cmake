# Compiler settings of the fuzz build: every library gets libFuzzer's coverage instrumentation
# and AddressSanitizer + UndefinedBehaviorSanitizer; fuzz/CMakeLists.txt links the fuzzer main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QVX_FUZZ needs clang (configure with CC=clang CXX=clang++)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
