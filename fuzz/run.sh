#!/usr/bin/env bash
# Runs one fuzz target for SECONDS, starting from its committed seeds in
# fuzz/corpus/TARGET (never written to). New inputs collect in
# BUILD_DIR/corpus/TARGET, crashes and hangs in BUILD_DIR/artifacts; a
# dictionary fuzz/dict/TARGET.dict is used when present.
# Usage: fuzz/run.sh TARGET SECONDS [BUILD_DIR]   (BUILD_DIR: build/fuzz)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ]; then
  echo "usage: fuzz/run.sh TARGET SECONDS [BUILD_DIR]" >&2
  exit 2
fi
target=$1
seconds=$2
build=$(realpath -m "${3:-$root/build/fuzz}")
binary=$build/fuzz/fuzz_$target
if [ ! -x "$binary" ]; then
  echo "run.sh: $binary is not built (see docs/fuzzing.md)" >&2
  exit 2
fi
mkdir -p "$build/corpus/$target" "$build/artifacts"
dictionary=()
[ -f "$root/fuzz/dict/$target.dict" ] && dictionary=(-dict="$root/fuzz/dict/$target.dict")
exec "$binary" "${dictionary[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -close_fd_mask=3 -artifact_prefix="$build/artifacts/$target-" \
  "$build/corpus/$target" "$root/fuzz/corpus/$target"
