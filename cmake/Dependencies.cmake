# Every dependency comes from a Debian package installed by tools/setup.sh.
find_package(Threads REQUIRED)
if(QOR_RELEASE)
  include(cmake/Release.cmake)
else()
  find_package(CURL REQUIRED)
  find_package(ZLIB REQUIRED)
endif()
find_package(nlohmann_json 3 REQUIRED)

# The cryptographic library behind qor::crypto (QOR_CRYPTO); only crypto/
# links it. Debian's mbedTLS 2.28 ships no CMake package (3.6 does): both are
# found by hand, by the header and library names they share.
add_library(qor_crypto_library INTERFACE)
if(QOR_CRYPTO STREQUAL "openssl")
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)  # static in a release: cmake/Release.cmake
  target_link_libraries(qor_crypto_library INTERFACE OpenSSL::Crypto)
elseif(QOR_CRYPTO STREQUAL "mbedtls")
  find_path(MBEDTLS_INCLUDE_DIR mbedtls/version.h REQUIRED)
  find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
  target_include_directories(qor_crypto_library SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
  target_link_libraries(qor_crypto_library INTERFACE ${MBEDCRYPTO_LIBRARY})
else()
  message(FATAL_ERROR "QOR_CRYPTO is \"${QOR_CRYPTO}\": choose openssl or mbedtls")
endif()
