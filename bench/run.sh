#!/usr/bin/env bash
# Builds the Release benchmark program in build/bench and measures every
# figure beside its reference, writing docs/performance.md.
#
#   bench/run.sh [--runs N] [--only package|serve|start|capture|memory] [--scratch DIR]
#                [--compare-mbedtls]
#
# --runs     runs per figure, medians reported (default 5)
# --only     one group of figures (the report then lists only those)
# --scratch  where the 2 GiB recordings are built and tagged (default
#            /var/tmp/qor-bench; needs about 4.5 GiB free; emptied afterwards)
# --compare-mbedtls  also builds the program over mbedTLS (build/bench-mbedtls,
#            QOR_CRYPTO=mbedtls), measures its package, serve and start
#            figures in the same run and adds a table of both builds
#
# Needs ffmpeg, dd, curl and python3 with python3-cryptography
# (tools/setup.sh). Takes about ten minutes, twenty with --compare-mbedtls.
# Never part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
only=
compare=no
args=()
for arg in "$@"; do
  if [ "$arg" = --compare-mbedtls ]; then compare=yes; else args+=("$arg"); fi
done
runs=()
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    --only) only=${args[i + 1]:-} ;;
    --runs) runs=(--runs "${args[i + 1]:-}") ;;
  esac
done

build() {  # build DIR QOR_CRYPTO
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOR_BENCH=ON -DQOR_TESTS=OFF -DQOR_CRYPTO="$2" >/dev/null
  cmake --build "$1" -j2
}
build build/bench openssl
[ "$compare" = yes ] && build build/bench-mbedtls mbedtls
mkdir -p docs
report=docs/performance.md
tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT
./build/bench/bench/qor_bench --report "$report" --table "$tables/openssl.tsv" "${args[@]}"
if [ -z "$only" ] || [ "$only" = memory ]; then
  bench/full_memory.sh build/bench 256 package >>"$report"
  bench/full_memory.sh build/bench 256 modpack >>"$report"
fi
if [ "$compare" = yes ]; then
  for group in package serve start; do
    if [ -z "$only" ] || [ "$only" = "$group" ]; then
      ./build/bench-mbedtls/bench/qor_bench --table "$tables/mbedtls.tsv" --only "$group" "${runs[@]}" >/dev/null
    fi
  done
  bench/compare_backends.py "$tables/mbedtls.tsv" "$tables/openssl.tsv" >>"$report"
fi
cat >>"$report" <<'NOTES'

Notes:
- The machine is shared: other builds and test runs use the same two cores
  and the same disk while this runs, so absolute times vary by a factor of
  several between runs. Read the ratios, and treat a ratio within about 15%
  of its target as a tie unless a second run agrees.
- Tagging, the copy and ffmpeg each write 2 GiB and sync it; the disk's
  throughput swings by about 2× from one run to the next, so these ratios are
  the noisiest. The output is removed and synced between runs, outside the
  timing.
- Peak memory is the kernel's high-water mark (VmHWM) of the serving
  process after the package was downloaded, verified and installed; for a
  modpack, after its packs were downloaded and merged into one archive,
  which was cached and installed. Packs and archive are both held while
  the merge runs, hence about 2N.
- The program's cryptography runs over OpenSSL's libcrypto (QOR_CRYPTO
  openssl, the default). The references that decrypt or MAC call OpenSSL
  directly (bench/bare_openssl.cc), never qor::crypto, so each ratio shows
  what the program adds around the library. With --compare-mbedtls the
  program built over mbedTLS is measured in the same run (second table).
- The start rows run "--full" against the stand-in backend (Python, TLS on
  loopback) with the package already in the cache (an untimed first start
  downloads it), from process start to the ready line. The 256 MiB row's
  program time is the median of (256 MiB start − 64 KiB start) taken back to
  back, so process start, sign-in and the small package cancel out. Its
  reference reads the cached file into fresh memory and MACs it once.
- MP4 against ffmpeg is the closest figure: ffmpeg's MP4 stream copy is
  itself little more than a copy in 32 KiB writes, and the kernel's copy
  time on this virtual machine depends on what ran just before it. The
  Matroska remux rewrites every block.
- The faststart MP4 row tags a recording whose movie box comes first, with
  only ffmpeg's 8-byte free box after it: the rebuilt movie box does not fit
  there, so all the media is written further on by its growth and every chunk
  offset moves with it. The kernel still copies the media with
  copy_file_range(), from one offset to another.
- What changed the figures over time, and the runs before each change, is
  in docs/performance-history.md (written by hand; this script writes only
  what it measured).
NOTES
echo "bench: wrote $report" >&2
