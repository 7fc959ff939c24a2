#!/usr/bin/env bash
# Compiles the reference loader into OUT_DIR/qor-loader.jar (default: loader/build).
# JAVAC and JAR name the JDK tools when they are not the ones on PATH.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$(mkdir -p "${1:-$here/build}" && cd "${1:-$here/build}" && pwd)"

rm -rf "$out/classes"
mapfile -t sources < <(find "$here/src" -name "*.java" | LC_ALL=C sort)
# The sources are UTF-8 whatever the caller's locale.
"${JAVAC:-javac}" --release 17 -encoding UTF-8 -Xlint:all -Werror -d "$out/classes" "${sources[@]}"
"${JAR:-jar}" --create --file "$out/qor-loader.jar" --main-class qor.loader.Main -C "$out/classes" .
