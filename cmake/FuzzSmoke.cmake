# With QOR_FUZZ_SMOKE in a test build: builds fuzz/ with clang in a build of
# its own (<build>/fuzz-build) as part of this build, and registers one test
# per target that runs it briefly over its committed seed corpus. The test
# command turns it on; without it nothing here is added.
option(QOR_FUZZ_SMOKE "Build the fuzz targets with clang and run each briefly as a test (the test command turns it on)" OFF)
if(NOT QOR_FUZZ_SMOKE)
  return()
endif()
find_program(QOR_CLANG clang)
find_program(QOR_CLANGXX clang++)
if(NOT QOR_CLANG OR NOT QOR_CLANGXX)
  message(FATAL_ERROR "QOR_FUZZ_SMOKE needs clang and clang++ (tools/setup.sh installs them)")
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
