# In a test build: builds the crypto and package-format tests and the package
# tool once more against the other QOR_CRYPTO backend, in a build of its own
# (<build>/crypto-<backend>) made as part of this one, and registers each of
# those test programs as one test here. Only those targets, not a second full
# suite: the rest of the program does not see which library is behind
# qor::crypto. It is optimised lightly and keeps line tables only, which
# halves its compile time; the sanitizers are those of this build.
# QOR_OTHER_CRYPTO_QORPKG is that build's package tool.
if(QOR_CRYPTO STREQUAL "openssl")
  set(QOR_OTHER_CRYPTO mbedtls)
else()
  set(QOR_OTHER_CRYPTO openssl)
endif()
set(QOR_OTHER_CRYPTO_BUILD ${CMAKE_BINARY_DIR}/crypto-${QOR_OTHER_CRYPTO})
set(QOR_OTHER_CRYPTO_QORPKG ${QOR_OTHER_CRYPTO_BUILD}/tools/qorpkg)
set(QOR_OTHER_CRYPTO_TESTS_RUN crypto/crypto_test bundle/bundle_test bundle/bundle_interop_test)

include(ExternalProject)
ExternalProject_Add(qor_other_crypto_build
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${QOR_OTHER_CRYPTO_BUILD}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} -DCMAKE_BUILD_TYPE=RelWithDebInfo
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
             -DQOR_SANITIZE=${QOR_SANITIZE} -DQOR_WERROR=${QOR_WERROR} -DQOR_CRYPTO=${QOR_OTHER_CRYPTO}
             -DQOR_OTHER_CRYPTO_TESTS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${QOR_OTHER_CRYPTO_BUILD}
                --target crypto_test bundle_test bundle_interop_test qorpkg
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${QOR_OTHER_CRYPTO_QORPKG}
  INSTALL_COMMAND "")

foreach(program ${QOR_OTHER_CRYPTO_TESTS_RUN})
  get_filename_component(name ${program} NAME)
  add_test(NAME ${QOR_OTHER_CRYPTO}_${name} COMMAND ${QOR_OTHER_CRYPTO_BUILD}/${program})
  set_tests_properties(${QOR_OTHER_CRYPTO}_${name} PROPERTIES TIMEOUT 300)
endforeach()
