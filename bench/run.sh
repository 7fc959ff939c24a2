#!/usr/bin/env bash
# Builds the Release benchmark program in build/bench and measures every
# figure beside its reference, writing docs/performance.md.
#
#   bench/run.sh [--runs N] [--only package|serve|start|capture|memory|release] [--scratch DIR]
#                [--compare-mbedtls] [--release-binary PATH]
#
# --runs     runs per figure, medians reported (default 5)
# --only     one group of figures (the report then lists only those)
# --scratch  where the 2 GiB recordings are built and tagged (default
#            /var/tmp/qor-bench; needs about 4.5 GiB free; emptied afterwards)
# --release-binary  the sidecar of a release (tools/release.sh leaves it in
#            build/release-dist/stage/NAME/): adds its start and serving
#            figures against this Release build's, from one package cache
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
  for mib in 256 1024 2048; do
    bench/full_memory.sh build/bench "$mib" package >>"$report"
    bench/full_memory.sh build/bench "$mib" modpack >>"$report"
  done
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
  process, read once it serves: in the first run after the package was
  downloaded into the cache, verified and installed (for a modpack, after
  its packs were downloaded, one of them cut at 60% and resumed, and merged
  file to file into the archive); in the second run after the cached file
  was verified. Packages stay on disk and are read from their files, so the
  peak does not grow with their size; the target is 64 MiB plus the
  package's decrypted manifest. The page cache holds the files' bytes but is
  not part of the process's resident set. Before packages lived on disk the
  peak was about N for a package and 2N for a modpack (271 MiB and 527 MiB
  at 256 MiB).
- The bytes a cut pack took are what the stand-in backend wrote for its two
  requests (its log), the cut first transfer and the resumed second one.
- The program's cryptography runs over OpenSSL's libcrypto (QOR_CRYPTO
  openssl, the default). The references that decrypt or MAC call OpenSSL
  directly (bench/bare_openssl.cc), never qor::crypto, so each ratio shows
  what the program adds around the library. With --compare-mbedtls the
  program built over mbedTLS is measured in the same run (second table).
- The start rows run "--full" against the stand-in backend (Python, TLS on
  loopback) with the package already in the cache (an untimed first start
  downloads it), from process start to the ready line. The 1 GiB row is the
  whole start, sign-in included. The 256 MiB row's program time is the
  median of (256 MiB start − 64 KiB start) taken back to back, so process
  start, sign-in and the small package cancel out. Their references read
  the cached file once, 1 MiB at a time, through one bare HMAC pass, which
  is what the program's check of the file costs at the least.
- The serving rows read each entry from the package's file (pread), as the
  program serves; the file is in the page cache after its first read. Each
  package file is written and synced once before any request is timed:
  rewriting the 50,000-entry package for every run left the kernel writing
  it back while requests were timed, which made that row read 1.15× instead
  of about 1.05×.
- The 1 GiB merge row reads the packs' files and writes the archive's file
  through the page cache; neither side syncs, and the output is removed
  between runs.
- The rows of several clients at once give each client a connection of its
  own, opened once and held for every run as a loader's pool holds them,
  and pin client thread k to CPU k mod 2; the server's threads are not
  pinned and run where their client wakes them. (Connections opened afresh
  for every run got threads that the kernel kept off their client's CPU,
  run after run: see docs/performance-history.md.) Left alone, the kernel
  places each side of a socket on the CPU of the thread that wakes it, and a
  tight request loop does nothing to spread them: two bare socket ping-pong
  pairs then used 0.95 of the two CPUs. A game's loading threads, busy
  between requests, are spread over the cores.
- Throughput is shown as time per request of all clients together, so the
  target 0.59× is 1.7 times one client's throughput. One client alone is
  measured with the whole process on one CPU, so that its server thread
  shares its CPU: left to the kernel, its server thread sometimes ran on the
  other CPU, every request then woke that CPU, and a round trip took
  40–58 µs instead of 15 µs, which made every ratio of these rows look
  three times better than it is. "bare socket peers" is the same ratio,
  measured in the same runs, for peers that answer each request with a
  prepared reply on a thread of their own and nothing else: what two CPUs
  give any server with a thread per connection. Eight clients of one
  request each share the two CPUs four to one, and one client alone keeps
  one CPU busy with its server thread, so the slowest client's median at
  eight cannot come much below 4× one client's, for the bare peers as for
  the program. A profile of eight clients (perf, cpu-clock) puts 85% of the
  time in the kernel, most of it in wake-ups and context switches, and
  about 6% more CPU a request than one client alone; the server makes three
  system calls a request (read, pread, sendmsg), as the bare peers do (two
  reads, one write).
- These rows take a fraction of a second each and get five times the runs.
  The host gives this machine's second CPU only part of the time (two
  spinning threads take 0.45–0.8 s where one takes 0.37 s), which moves
  their ratios more than anything the program does.
- MP4 against ffmpeg is the closest figure: ffmpeg's MP4 stream copy is
  itself little more than a copy in 32 KiB writes, and the kernel's copy
  time on this virtual machine depends on what ran just before it. The
  Matroska remux rewrites every block.
- The faststart MP4 row tags a recording whose movie box comes first, with
  only ffmpeg's 8-byte free box after it: the rebuilt movie box does not fit
  there, so all the media is written further on by its growth and every chunk
  offset moves with it. The kernel still copies the media with
  copy_file_range(), from one offset to another.
- The release rows (bench/run.sh --release-binary) run the sidecar that
  tools/release.sh built (static OpenSSL, libcurl, zlib and C++ runtime,
  hardened) and this Release build (Debian's shared libraries) alternately,
  from one package cache and against one stand-in backend, with the same
  requests; the serving rows put client and sidecar on one CPU. The start
  row is dominated by the HMAC pass over the 256 MiB file: a static
  OpenSSL without its assembly would be several times slower there, and
  Debian's static libcrypto.a keeps the assembly of its shared library.
- What changed the figures over time, and the runs before each change, is
  in docs/performance-history.md (written by hand; this script writes only
  what it measured).
NOTES
echo "bench: wrote $report" >&2
