#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian's packages when it
# is missing; `tools/setup.sh release` only what tools/release.sh needs,
# `tools/setup.sh release-check` only what tools/release_check.sh needs.
# Idempotent and non-interactive; run as root. The names are those of Debian
# 12 and 13 alike: where a version is in a name (clang's runtime, the JDK),
# the distribution's default stands in for it.
set -euo pipefail

PACKAGES=(
  # build: ninja for the scripts, make for a plain cmake build
  g++ cmake ninja-build make pkg-config
  # libssl-dev: libcrypto behind qor::crypto; libmbedtls-dev: the other crypto backend
  libcurl4-openssl-dev libssl-dev libmbedtls-dev nlohmann-json3-dev zlib1g-dev
  # tests
  googletest libgtest-dev libgmock-dev
  python3 python3-cryptography openssl ffmpeg unzip procps
  # capture tests: recorders and readers besides ffmpeg
  mkvtoolnix mediainfo gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # fuzz targets (fuzz/), run briefly by the tests
  clang libclang-rt-dev
  # the reference loader of the demo (Java 17 or later)
  default-jdk-headless
)
if [ "${1:-}" = release ]; then
  # The compiler, Debian's static archives and source packages, the loader's JDK.
  PACKAGES=(g++ cmake ninja-build pkg-config binutils dpkg-dev libssl-dev zlib1g-dev libnghttp2-dev
    nlohmann-json3-dev default-jdk-headless)
elif [ "${1:-}" = release-check ]; then
  # Minimal roots, the stand-in backend, the proxy and web server in the path,
  # the recordings to tag and the loader's JDK.
  PACKAGES=(debootstrap python3 python3-cryptography openssl nginx tinyproxy ffmpeg unzip
    default-jdk-headless)
fi

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# A server package starts its service on every interface when installed; the
# checks start their own on loopback, so none is started here.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 0755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
# A caller's locale that this machine lacks would only make apt's tools warn.
export LC_ALL=C.UTF-8
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
