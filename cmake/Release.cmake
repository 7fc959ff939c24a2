# The release build (QOR_RELEASE, made by tools/release.sh): executables that
# need nothing but glibc at load time, hardened like a distribution's, with
# no path of the build machine in them.
#
# libstdc++, libgcc, OpenSSL, zlib and nghttp2 come from Debian's static
# archives; libcurl is the minimal static build that tools/release.sh makes
# from Debian's source package and installs under QOR_RELEASE_CURL_ROOT.
set(QOR_RELEASE_CURL_ROOT "" CACHE PATH "Install prefix of the static libcurl that tools/release.sh builds")
if(NOT EXISTS "${QOR_RELEASE_CURL_ROOT}/lib/libcurl.a")
  message(FATAL_ERROR "QOR_RELEASE needs QOR_RELEASE_CURL_ROOT with lib/libcurl.a: run tools/release.sh")
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto SSL)
set(ZLIB_USE_STATIC_LIBS TRUE)
find_package(ZLIB REQUIRED)
find_library(QOR_NGHTTP2_STATIC libnghttp2.a REQUIRED)

# FindCURL's target would carry none of a static libcurl's dependencies, and
# the system's libcurl.pc names every library of Debian's full build.
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${QOR_RELEASE_CURL_ROOT}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${QOR_RELEASE_CURL_ROOT}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${QOR_NGHTTP2_STATIC};OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads;${CMAKE_DL_LIBS}")

set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Our own code, hardened; the prefix maps keep the source and build folders
# out of the binaries and their debug information.
target_compile_options(qor_standard INTERFACE
  -g -fstack-protector-strong -fstack-clash-protection -fcf-protection=full
  -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
target_link_options(qor_standard INTERFACE
  -pie -static-libstdc++ -static-libgcc
  -Wl,-z,relro,-z,now -Wl,-z,noexecstack -Wl,--build-id=sha1 -Wl,--as-needed)
