# Warnings-as-errors and the sanitizers are INTERFACE targets that only our own
# targets link, so third-party code is never compiled with them.
add_library(qor_standard INTERFACE)
target_compile_options(qor_standard INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wunused -Woverloaded-virtual -Wconversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough -Werror
  # Records carry default member initialisers; partial aggregate initialisation is intended.
  -Wno-missing-field-initializers)
target_link_libraries(qor_standard INTERFACE qor_include)

# GCC 12 reports false -Wrestrict positives inside std::string at -O3.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qor_standard INTERFACE -Wno-restrict)
endif()

if(QOR_SANITIZE)
  target_compile_options(qor_standard INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qor_standard INTERFACE -fsanitize=address,undefined)
endif()
