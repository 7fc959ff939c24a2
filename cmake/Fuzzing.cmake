# The fuzz build (QOR_FUZZ=ON, clang only): every library of this build is
# instrumented for libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# and fuzz/ adds one executable per target.
if(QOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QOR_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
