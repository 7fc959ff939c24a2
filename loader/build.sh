#!/usr/bin/env bash
# Compiles the reference loader into OUT_DIR/qor-loader.jar (default: loader/build).
# JAVAC and JAR name the JDK tools when they are not the ones on PATH. The jar
# lists its classes in sorted order and, when SOURCE_DATE_EPOCH is set, dates
# them with it, so that the same sources give the same bytes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$(mkdir -p "${1:-$here/build}" && cd "${1:-$here/build}" && pwd)"

rm -rf "$out/classes"
mapfile -t sources < <(find "$here/src" -name "*.java" | LC_ALL=C sort)
# The sources are UTF-8 whatever the caller's locale.
"${JAVAC:-javac}" --release 17 -encoding UTF-8 -Xlint:all -Werror -d "$out/classes" "${sources[@]}"
members=()
while IFS= read -r class; do members+=(-C "$out/classes" "$class"); done < <(cd "$out/classes" && find . -type f | LC_ALL=C sort)
date=()
[ -n "${SOURCE_DATE_EPOCH:-}" ] && date=(--date "$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)")
rm -f "$out/qor-loader.jar"
"${JAR:-jar}" --create --file "$out/qor-loader.jar" "${date[@]}" --main-class qor.loader.Main "${members[@]}"
