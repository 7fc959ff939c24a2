#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian's packages when it
# is missing. Idempotent and non-interactive; run as root. The names are those
# of Debian 12 and 13 alike: where a version is in a name (clang's runtime, the
# JDK), the distribution's default stands in for it.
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
# A caller's locale that this machine lacks would only make apt's tools warn.
export LC_ALL=C.UTF-8
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
