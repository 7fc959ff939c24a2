# In a test build, when clang is installed: builds fuzz/ in a build of its own
# (<build>/fuzz) as part of this build, and registers one test per target that
# runs it briefly over its committed seed corpus. Without clang nothing is
# added, and the rest of the build and tests are unchanged.
find_program(QOR_CLANG clang)
find_program(QOR_CLANGXX clang++)
if(NOT QOR_CLANG OR NOT QOR_CLANGXX)
  message(STATUS "clang not found: the fuzz targets are not built or run")
  return()
endif()

include(ExternalProject)
set(QOR_FUZZ_BUILD ${CMAKE_BINARY_DIR}/fuzz-build)
ExternalProject_Add(qor_fuzz_build
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${QOR_FUZZ_BUILD}
  CMAKE_ARGS -DCMAKE_C_COMPILER=${QOR_CLANG} -DCMAKE_CXX_COMPILER=${QOR_CLANGXX}
             -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_FUZZ=ON -DQOR_TESTS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${QOR_FUZZ_BUILD} --target qor_fuzzers
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")

# Each directory of fuzz/corpus is the seed corpus of the target of its name.
file(GLOB QOR_FUZZ_CORPORA LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/fuzz/corpus/*)
foreach(corpus ${QOR_FUZZ_CORPORA})
  get_filename_component(target ${corpus} NAME)
  add_test(NAME fuzz_${target}_smoke
           COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run.sh ${target} 3 ${QOR_FUZZ_BUILD})
  set_tests_properties(fuzz_${target}_smoke PROPERTIES TIMEOUT 120)
endforeach()
