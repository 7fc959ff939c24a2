# The warnings and the sanitizers are INTERFACE targets that only our own
# targets link, so third-party code is never compiled with them. Warnings are
# errors in the test build and CI (QOR_WERROR); a user's own build must not
# fail on a compiler's false report, so there they stay warnings.
option(QOR_WERROR "Treat compiler warnings as errors (the test command and CI turn it on)" OFF)
add_library(qor_standard INTERFACE)
target_compile_options(qor_standard INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wunused -Woverloaded-virtual -Wconversion
  -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough
  # Records carry default member initialisers; partial aggregate initialisation is intended.
  -Wno-missing-field-initializers)
if(QOR_WERROR)
  target_compile_options(qor_standard INTERFACE -Werror)
endif()
target_link_libraries(qor_standard INTERFACE qor_include)

# GCC 12 reports false -Wrestrict positives inside std::string at -O3.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(qor_standard INTERFACE -Wno-restrict)
endif()

if(QOR_SANITIZE AND QOR_TSAN)
  message(FATAL_ERROR "QOR_SANITIZE and QOR_TSAN exclude each other: configure one build for each")
endif()
if(QOR_TSAN)
  target_compile_options(qor_standard INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qor_standard INTERFACE -fsanitize=thread)
endif()
if(QOR_SANITIZE)
  target_compile_options(qor_standard INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qor_standard INTERFACE -fsanitize=address,undefined)
endif()
