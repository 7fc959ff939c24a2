#!/usr/bin/env bash
# Makes the release: dist/rozididi_riverazuz-VERSION-linux-x86_64.tar.gz, its
# .sha256, and the binaries' debug information beside it
# (…-linux-x86_64.debug.tar.gz). The binaries need nothing but glibc 2.34 or
# later at load time: libstdc++, libgcc, OpenSSL, zlib and nghttp2 come from
# Debian's static archives, libcurl is built here from Debian's source package
# with only what the program uses. Built on Debian 12 (bookworm), as root.
#
#   tools/release.sh [--build DIR] [--dist DIR]
#   tools/release.sh --check-reproducible
#
# --build  the work folder (default build/release-dist)
# --dist   where the archives go (default dist)
# --check-reproducible  makes the release twice from the committed tree, in
#          two folders of different names and depths, and fails unless the
#          archives are byte-identical
#
# QOR_DEFAULT_API_BASE sets the backend built into the program. Timestamps
# come from SOURCE_DATE_EPOCH, else from the last commit. Never part of the
# test command; tools/release_check.sh runs the result on other systems.
set -euo pipefail
export LC_ALL=C TZ=UTC
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The sources built into the release, pinned: a newer revision on the mirror
# is a deliberate change of this line, not a silent one.
CURL_SOURCE_VERSION=7.88.1-10+deb12u15
GLIBC_FLOOR=2.34
RELEASE_HOST=bookworm

build=build/release-dist
dist=dist
check_reproducible=no
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --dist) dist=$2; shift 2 ;;
    --check-reproducible) check_reproducible=yes; shift ;;
    *) echo "release: unknown argument $1" >&2; exit 2 ;;
  esac
done

say() { echo "release: $*" >&2; }
fail() { say "$*"; exit 1; }

version=$(sed -n 's/^project(rozididi_riverazuz VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project() line"
name=rozididi_riverazuz-$version-linux-x86_64
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || fail "not a git checkout: set SOURCE_DATE_EPOCH"
  git diff --quiet HEAD 2>/dev/null || say "warning: the work tree differs from the last commit"
fi
export SOURCE_DATE_EPOCH

# Two releases of the committed tree, from folders of different names and
# depths; their archives must match byte for byte.
if [ "$check_reproducible" = yes ]; then
  scratch=$(mktemp -d /var/tmp/qor-reproducible.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  for tree in "$scratch/a" "$scratch/second/tree-b"; do
    mkdir -p "$tree"
    git archive HEAD | tar -x -C "$tree"
    say "building in $tree"
    "$tree/tools/release.sh" --build "$tree/build/release" --dist "$tree/dist" >"$tree.log" 2>&1 ||
      fail "the release in $tree failed; see its log: $(tail -n 5 "$tree.log")"
  done
  for file in "$name.tar.gz" "$name.tar.gz.sha256" "$name.debug.tar.gz"; do
    cmp "$scratch/a/dist/$file" "$scratch/second/tree-b/dist/$file" || fail "$file differs between the two builds"
    say "$file identical: $(sha256sum <"$scratch/a/dist/$file" | cut -d' ' -f1)"
  done
  say "reproducible: both builds gave byte-identical archives"
  exit 0
fi

[ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = "$RELEASE_HOST" ] ||
  fail "a release is built on Debian 12 ($RELEASE_HOST), whose glibc, GCC and OpenSSL it was checked with"
tools/setup.sh release

mkdir -p "$build" "$dist"
build=$(cd "$build" && pwd)
dist=$(cd "$dist" && pwd)
deps=$build/deps

# Debian's source packages: the mirror serves them once a deb-src entry names it.
add_source_entry() {
  local entry=/etc/apt/sources.list.d/qor-release-src.sources
  [ -e "$entry" ] && return 0
  cat >"$entry" <<SOURCES
Types: deb-src
URIs: ${QOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
Suites: $RELEASE_HOST $RELEASE_HOST-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: ${QOR_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
Suites: $RELEASE_HOST-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
  apt-get update -qq
}

fetch_curl_source() {
  local unpacked=$deps/curl-$CURL_SOURCE_VERSION
  if [ ! -d "$unpacked" ]; then
    add_source_entry
    rm -rf "$deps/curl-src" && mkdir -p "$deps/curl-src"
    (cd "$deps/curl-src" &&
      apt-get source -qq -o APT::Sandbox::User=root --download-only "curl=$CURL_SOURCE_VERSION" >/dev/null) ||
      fail "curl $CURL_SOURCE_VERSION is not on the mirror (apt-cache showsrc curl lists what is): update CURL_SOURCE_VERSION"
    # apt checked the files against the signed source index; the .dsc's own
    # signature needs the uploader's key, which no keyring here holds.
    dpkg-source --no-check -x "$deps"/curl-src/curl_*.dsc "$unpacked.tmp" >/dev/null
    mv "$unpacked.tmp" "$unpacked"
  fi
  echo "$unpacked"
}

# The flags of our own code (cmake/Release.cmake), for curl's C code.
HARDENING="-O2 -g -fstack-protector-strong -fstack-clash-protection -fcf-protection=full -D_FORTIFY_SOURCE=3"

# libcurl with HTTP/1.1 and HTTP/2 over OpenSSL, proxies from the environment,
# the threaded resolver and zlib; no other protocol or library, no CA path of
# this machine, and no OpenSSL configuration read at start.
build_curl() {
  local source=$1 prefix=$deps/curl
  [ -e "$prefix/lib/libcurl.a" ] && return 0
  local work=$deps/curl-build
  rm -rf "$work" && cp -a "$source" "$work"
  (
    cd "$work"
    ./configure --prefix="$prefix" --disable-shared --enable-static --with-pic \
      --with-openssl --with-zlib --with-nghttp2 --enable-threaded-resolver --enable-symbol-hiding \
      --without-ca-bundle --without-ca-path --without-ca-fallback --disable-openssl-auto-load-config \
      --enable-http --enable-proxy --disable-ftp --disable-file --disable-ldap --disable-ldaps \
      --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap \
      --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-docs \
      --disable-websockets --without-libidn2 --without-libpsl --without-brotli --without-zstd \
      --without-librtmp --without-libssh2 --without-libssh --without-gssapi --without-libgsasl \
      --without-nghttp3 --without-ngtcp2 --without-quiche --without-hyper \
      CFLAGS="$HARDENING -ffile-prefix-map=$work=curl" >configure.log 2>&1 ||
      fail "curl's configure failed; see $work/configure.log"
    make -j"$(nproc)" -C lib >make.log 2>&1 && make -C lib install >>make.log 2>&1 &&
      make -C include install >>make.log 2>&1 || fail "curl's build failed; see $work/make.log"
  )
}

build_program() {
  cmake -S "$root" -B "$build/program" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_RELEASE=ON -DQOR_TESTS=OFF \
    -DQOR_RELEASE_CURL_ROOT="$deps/curl" ${QOR_DEFAULT_API_BASE:+-DQOR_DEFAULT_API_BASE="$QOR_DEFAULT_API_BASE"} \
    >/dev/null
  cmake --build "$build/program" --target rozididi_riverazuz qorpkg glibc_floor_check >/dev/null
}

# Moves a binary's debug information into BINARY.debug, linked by name and
# build id, and strips the binary.
split_debug() {
  local binary=$1 debug=$2
  objcopy --only-keep-debug --compress-debug-sections "$binary" "$debug"
  chmod 0644 "$debug"
  strip --strip-all "$binary"
  objcopy --add-gnu-debuglink="$debug" "$binary"
}

# Debian's copyright file of each library linked into the binaries, and the
# licence texts they point to.
gather_licences() {
  local into=$1 package
  mkdir -p "$into"
  for package in libssl3 libcurl4 zlib1g libnghttp2-14 libstdc++6 libgcc-s1 nlohmann-json3-dev; do
    [ -e "/usr/share/doc/$package/copyright" ] || fail "no copyright file for $package"
    cp "/usr/share/doc/$package/copyright" "$into/$package.copyright"
  done
  cp "$(fetch_curl_source)/COPYING" "$into/curl.COPYING"
  for licence in Apache-2.0 GPL-3; do cp "/usr/share/common-licenses/$licence" "$into/$licence"; done
}

# What went into the binaries, for the archive's BUILD-INFO and the log.
build_info() {
  local package
  echo "rozididi_riverazuz $version, commit time $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)"
  echo "built on Debian 12 ($RELEASE_HOST); needs glibc $GLIBC_FLOOR or later"
  echo "libcurl from Debian's source package curl $CURL_SOURCE_VERSION"
  for package in libssl-dev zlib1g-dev libnghttp2-dev libstdc++-12-dev libgcc-12-dev nlohmann-json3-dev; do
    echo "static from $package $(dpkg-query -W -f='${Version}' "$package")"
  done
}

stage() {
  local into=$1 program=$build/program
  rm -rf "$into" && mkdir -p "$into"
  cp "$program/app/rozididi_riverazuz" "$program/tools/qorpkg" "$into/"
  rm -rf "$into.debug" && mkdir -p "$into.debug"
  split_debug "$into/rozididi_riverazuz" "$into.debug/rozididi_riverazuz.debug"
  split_debug "$into/qorpkg" "$into.debug/qorpkg.debug"
  loader/build.sh "$build/loader" >/dev/null
  cp "$build/loader/qor-loader.jar" "$into/"
  cp tools/release/README "$into/README"
  build_info >"$into/BUILD-INFO"
  gather_licences "$into/licences"
}

# An archive that depends on nothing but the files' contents and names.
pack() {
  local folder=$1 archive=$2
  tar -C "$(dirname "$folder")" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --mode='u+rw,go+r,go-w' --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
    -cf - "$(basename "$folder")" | gzip -n -9 >"$archive"
}

# Fails unless every binary needs nothing but glibc, binds to nothing newer
# than the floor, and carries each hardening a distribution's binary has.
check_binaries() {
  local binary needed problems=0
  for binary in "$@"; do
    needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if grep -qvE '^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|ld-linux-x86-64\.so\.2)$' <<<"$needed"; then
      say "$binary needs more than glibc: $(tr '\n' ' ' <<<"$needed")"; problems=1
    fi
    tools/glibc_floor.sh "$GLIBC_FLOOR" "$binary" >/dev/null || problems=1
    check_hardening "$binary" || problems=1
  done
  return "$problems"
}

check_hardening() {
  local binary=$1 missing=() header dynamic segments symbols sections
  # Read once: grep -q would stop a pipe early, which pipefail counts as failure.
  header=$(readelf -h "$binary") dynamic=$(readelf -d "$binary") segments=$(readelf -l -W "$binary")
  symbols=$(readelf --dyn-syms -W "$binary") sections=$(readelf -S -W "$binary")
  grep -q 'Type:.*DYN' <<<"$header" && grep -q 'FLAGS_1.*PIE' <<<"$dynamic" || missing+=(PIE)
  grep -q GNU_RELRO <<<"$segments" || missing+=(RELRO)
  grep -qE 'BIND_NOW|FLAGS.*NOW' <<<"$dynamic" || missing+=("immediate binding")
  grep GNU_STACK <<<"$segments" | grep -q ' RW ' || missing+=("non-executable stack")
  grep -q ' __stack_chk_fail' <<<"$symbols" || missing+=("stack protector")
  grep -qE ' __[a-z_]+_chk(@|$)' <<<"$symbols" || missing+=(fortification)
  grep -qE ' \.(symtab|debug_info) ' <<<"$sections" && missing+=(stripped)
  [ ${#missing[@]} -eq 0 ] && return 0
  say "$binary lacks: ${missing[*]}"
  return 1
}

# Glibc's start files and Debian 12's OpenSSL and zlib are built without
# -fcf-protection, so the linked binary cannot carry the IBT and SHSTK marks;
# every object compiled here must.
check_branch_protection() {
  local archive object unmarked=()
  local work
  work=$(mktemp -d)
  for archive in "$build"/program/*/libqor_*.a "$deps/curl/lib/libcurl.a"; do
    rm -rf "$work"/* && (cd "$work" && ar x "$archive")
    for object in "$work"/*.o; do
      readelf -n "$object" | grep -q 'x86 feature: IBT, SHSTK' || unmarked+=("$(basename "$archive"):$(basename "$object")")
    done
  done
  rm -rf "$work"
  [ ${#unmarked[@]} -eq 0 ] && return 0
  say "built without -fcf-protection: ${unmarked[*]}"
  return 1
}

curl_source=$(fetch_curl_source)
say "building libcurl $CURL_SOURCE_VERSION"
build_curl "$curl_source"
say "building the program"
build_program
"$build/program/platform/glibc_floor_check" >/dev/null || fail "exceptions or the random device failed in the release's link"
tools/glibc_floor.sh "$GLIBC_FLOOR" "$build/program/platform/glibc_floor_check" >/dev/null ||
  fail "the release's link binds to a glibc newer than $GLIBC_FLOOR"
stage "$build/stage/$name"
check_binaries "$build/stage/$name/rozididi_riverazuz" "$build/stage/$name/qorpkg" ||
  fail "the binaries are not what a release must be"
check_branch_protection || fail "the binaries are not what a release must be"
pack "$build/stage/$name" "$dist/$name.tar.gz"
pack "$build/stage/$name.debug" "$dist/$name.debug.tar.gz"
(cd "$dist" && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256" && sha256sum "$name.debug.tar.gz" >"$name.debug.tar.gz.sha256")
sed 's/^/release: /' "$build/stage/$name/BUILD-INFO" >&2
say "checked: only glibc needed, nothing above GLIBC_$GLIBC_FLOOR, PIE, RELRO, immediate binding, stack protector, fortification, non-executable stack, stripped"
echo "$dist/$name.tar.gz"
