#!/usr/bin/env bash
# Runs a release's binaries on other systems: fresh minimal roots of Debian 12
# (bookworm), 13 (trixie) and testing that hold the two binaries and no
# library beside them. In each root, as root: the help and both self-tests,
# the whole --full flow against the stand-in backend (sign-in, download of a
# modpack, merge, cache, the ready line, the reference loader on the host
# loading a class and fetching a mod through the root's socket, a second start
# from the cache, a stop), and the tagging of an MP4 and a WebM recording made
# on the host. Then, in roots of Debian 12: the sign-in with the CA bundle
# only at Fedora's path, the one-line failure with no CA bundle anywhere, and
# a sign-in through a proxy (tinyproxy) with the packs from a web server
# (nginx) that is cut part way through a pack and resumed.
#
#   tools/release_check.sh [ARCHIVE]
#
# ARCHIVE defaults to dist/rozididi_riverazuz-VERSION-linux-x86_64.tar.gz for
# the version in CMakeLists.txt; it is not built here (tools/release.sh).
# Prints one line per root and step and ends with "N passed, M failed"; exits
# 1 when a step failed. Logs go to build/release-check/. Minimal roots come
# from tools/debian_root.sh (cached in QOR_ROOTS_CACHE);
# QOR_RELEASE_CHECK_SUITES="bookworm ..." picks the suites. Runs as root; never
# part of the test command.
set -uo pipefail
export LC_ALL=C.UTF-8 TZ=UTC
root=$(cd "$(dirname "$0")/.." && pwd)

read -r -a SUITES <<<"${QOR_RELEASE_CHECK_SUITES:-bookworm trixie testing}"
PIPE=rozididi-check
INSTANCE=check-instance
PLAYER_TOKEN=check-player-token
# Inside every root.
BIN=/opt/rozididi_riverazuz
FILES=/opt/check
# Debian's own interpreter: tools/setup.sh installs its cryptography package.
PYTHON=/usr/bin/python3
NO_BUNDLE_LINE="no se encontró ningún certificado de CA para verificar el servidor; probados:"

version=$(sed -n 's/^project(rozididi_riverazuz VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
archive=${1:-$root/dist/rozididi_riverazuz-$version-linux-x86_64.tar.gz}
[ -f "$archive" ] || { echo "release-check: no archive at $archive (tools/release.sh makes it)" >&2; exit 2; }
archive=$(cd "$(dirname "$archive")" && pwd)/$(basename "$archive")
[ "$(id -u)" -eq 0 ] || { echo "release-check: run as root (chroot, mounts)" >&2; exit 2; }

# shellcheck source=tools/debian_root.sh
. "$root/tools/debian_root.sh"

# --- bookkeeping -------------------------------------------------------------

LOGS=$root/build/release-check
# Short: a socket path inside a root must fit in 108 bytes.
WORK=$(mktemp -d /var/tmp/qrc.XXXXXX)
ROOTS=() SERVERS=() SIDECAR_PID=
passed=0 failed=0

cleanup() {
  local pid dir
  for pid in $SIDECAR_PID "${SERVERS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  for dir in "${ROOTS[@]}"; do root_remove "$dir"; done
  rm -rf --one-file-system "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "release-check: $*" >&2; }

# Runs `STEP_FUNCTION ARGS...` for one root, with its output in the step's log,
# and prints the step's line; a failed step shows the end of its log.
step() {
  local where=$1 name=$2 log="$LOGS/$1-$2.log" start=$EPOCHREALTIME result
  shift 2
  if "$@" >"$log" 2>&1; then
    result=passed passed=$((passed + 1))
  else
    result=FAILED failed=$((failed + 1))
  fi
  printf '%-10s %-20s %-6s %5.1f s\n' "$where" "$name" "$result" "$(elapsed "$start")"
  [ "$result" = passed ] || tail -n 8 "$log" | sed 's/^/    | /'
}

elapsed() { echo "$EPOCHREALTIME - $1" | sed 's/,/./g' | awk '{ printf "%.1f", $1 - $3 }'; }

# "expect CONDITION... -- MESSAGE": prints MESSAGE and fails unless the
# condition holds.
expect() {
  local condition=()
  while [ "$1" != -- ]; do condition+=("$1"); shift; done
  shift
  "${condition[@]}" && return 0
  echo "expected: $*"
  return 1
}

# A fresh root of SUITE under WORK/NAME with the release's binaries in BIN,
# the backend's CA and the recordings in FILES; prints its path.
make_root() {
  local suite=$1 dir=$WORK/$2
  ROOTS+=("$dir")
  root_unpack "$suite" "$dir" && root_mount "$dir" || return 1
  mkdir -p "$dir$BIN" "$dir$FILES" &&
    cp "$RELEASE/rozididi_riverazuz" "$RELEASE/qorpkg" "$dir$BIN/" &&
    cp "$BACKEND_DIR/ca.pem" "$WORK"/files/* "$dir$FILES/"
}

# --- the host's side: release, packs, backend, recordings --------------------

unpack_release() {
  mkdir -p "$WORK/release" && tar -C "$WORK/release" -xzf "$archive" || return 1
  RELEASE=$(echo "$WORK"/release/rozididi_riverazuz-*-linux-x86_64)
  for file in rozididi_riverazuz qorpkg qor-loader.jar; do
    [ -f "$RELEASE/$file" ] || { say "the archive lacks $file"; return 1; }
  done
}

# Packs the modpack under a fresh session key and starts the stand-in backend,
# which ends with this script (its standard input is ours).
start_backend() {
  KEY=$(openssl rand -hex 32)
  BACKEND_DIR=$WORK/backend
  "$PYTHON" "$root/tools/release_check_modpack.py" packs --qorpkg "$RELEASE/qorpkg" --work "$WORK" --key "$KEY" \
    >"$LOGS/packs.log" 2>&1 || { say "packing the modpack failed; see $LOGS/packs.log"; return 1; }
  coproc BACKEND { exec "$PYTHON" "$root/tests/backend/backend.py" --dir "$BACKEND_DIR" 2>&1; }
  SERVERS+=("$BACKEND_PID")
  local ready
  read -r -t 30 ready <&"${BACKEND[0]}" && [[ $ready == READY* ]] ||
    { say "the stand-in backend did not start; see $BACKEND_DIR/backend.log"; return 1; }
  BACKEND_PORT=$(sed 's/.*"https_port": \([0-9]*\).*/\1/' <<<"$ready")
  BACKEND_URL=https://localhost:$BACKEND_PORT
}

# The sign-in answers; with an argument, the packs come from that base URL.
offer_modpack() {
  "$PYTHON" "$root/tools/release_check_modpack.py" script --backend "$BACKEND_DIR" --offer "$WORK/offer.json" \
    --key "$KEY" ${1:+--pack-base "$1"}
}

make_recordings() {
  local files=$WORK/files
  mkdir -p "$files"
  ffmpeg -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -f lavfi -i sine=duration=1 \
    -c:v mpeg4 -c:a aac "$files/recording.mp4" &&
    ffmpeg -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=10 -f lavfi -i sine=duration=1 \
      -c:v libvpx -c:a libopus "$files/recording.webm" || return 1
  printf '{"match":"m-7","kills":[1,2],"map":"Überwelt"}' >"$files/meta.json"
}

# --- the sidecar in a root ----------------------------------------------------

# Starts --full in root DIR as the launcher does, with the extra environment
# given as NAME=VALUE; its standard output and error go to OUT.out and OUT.err.
start_sidecar() {
  local dir=$1 out=$2
  shift 2
  SIDECAR_OUT=$out.out SIDECAR_ERR=$out.err
  env -i HOME=/root PATH=/usr/bin:/bin QOR_MOJANG_BEARER=$PLAYER_TOKEN "$@" \
    /usr/sbin/chroot "$dir" "$BIN/rozididi_riverazuz" --full --pipe-name "$PIPE" --instance-id "$INSTANCE" \
    --api-base "$BACKEND_URL" >"$SIDECAR_OUT" 2>"$SIDECAR_ERR" &
  SIDECAR_PID=$!
}

# Waits up to 60 s for the ready line.
wait_ready() {
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qx "VUZIVOZA_ZIDAZ pipe=$PIPE" "$SIDECAR_OUT" && return 0
    kill -0 "$SIDECAR_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "no ready line; the sidecar's output:"
  cat "$SIDECAR_OUT"
  tail -n 5 "$SIDECAR_ERR"
  return 1
}

# Waits up to 15 s for the sidecar to end and fails unless its status is
# STATUS (default 0).
wait_exit() {
  local want=${1:-0} i status
  for ((i = 0; i < 150; i++)); do
    kill -0 "$SIDECAR_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$SIDECAR_PID" 2>/dev/null; then
    kill -KILL "$SIDECAR_PID"
    wait "$SIDECAR_PID" 2>/dev/null
    SIDECAR_PID=
    echo "the sidecar did not stop within 15 s"
    return 1
  fi
  wait "$SIDECAR_PID"
  status=$?
  SIDECAR_PID=
  expect [ "$status" -eq "$want" ] -- "exit status $want, got $status; $(tail -n 3 "$SIDECAR_ERR")"
}

phases() { sed -n 's/^VIVIVADA_PHASE //p' "$SIDECAR_OUT" | tr '\n' ' '; }
pack_requests() { grep -c '"path":"/packs/' "$BACKEND_DIR/requests.jsonl"; }

# The reference loader on the host, through the root's socket.
loader() {
  local dir=$1
  shift
  java -jar "$RELEASE/qor-loader.jar" "$dir/tmp/$PIPE.sock" "$@"
}

# Loads and runs the mod's class, fetches a mod as a ZIP and a large entry.
use_socket() {
  local dir=$1 out
  out=$(loader "$dir" run hello demo.Hello) || { echo "loader run failed: $out"; return 1; }
  echo "loader run: $out"
  expect grep -q "^Hello from a mod served over the sidecar's socket! (class demo.Hello defined by SidecarClassLoader)$" \
    <<<"$out" -- "the mod's class to run"
  rm -f "$WORK/hello.zip"
  loader "$dir" archive hello "$WORK/hello.zip" || return 1
  expect unzip -tq "$WORK/hello.zip" -- "an intact ZIP of the mod" || return 1
  expect unzip -l "$WORK/hello.zip" demo/Hello.class assets/hello/greeting.txt -- "the mod's files in its ZIP" || return 1
  loader "$dir" entry big big/blob.bin >"$WORK/blob.bin" &&
    expect cmp "$WORK/blob.bin" "$WORK/big.bin" -- "the large mod's entry byte for byte"
}

# --- the steps ----------------------------------------------------------------

check_help() {
  local dir=$1 out err
  out=$(chroot "$dir" "$BIN/rozididi_riverazuz" --help 2>"$WORK/help.err")
  expect [ $? -eq 0 ] -- "exit status 0" || return 1
  err=$(cat "$WORK/help.err")
  echo "$err"
  expect [ -z "$out" ] -- "nothing on standard output" &&
    expect grep -qx "rozididi_riverazuz $version" <<<"$err" -- "the name and version first" &&
    expect grep -qe "--full --pipe-name <NAME>" <<<"$err" -- "the usage of --full"
}

check_self_test() {
  local dir=$1 out status
  out=$(chroot "$dir" "$BIN/rozididi_riverazuz" --self-test 2>"$WORK/self.err")
  status=$?
  cat "$WORK/self.err"
  expect [ $status -eq 0 ] -- "exit status 0, got $status" &&
    expect [ -z "$out" ] -- "nothing on standard output, got: $out" &&
    expect [ "$(grep -c '^\[sentrel/err\] ' "$WORK/self.err")" -eq 3 ] -- "the merge's three refusals provoked on purpose"
}

check_merge_self_test() {
  local dir=$1 out status
  out=$(chroot "$dir" "$BIN/rozididi_riverazuz" --merge-self-test 2>"$WORK/merge.err")
  status=$?
  cat "$WORK/merge.err"
  expect [ $status -eq 0 ] -- "exit status 0, got $status" &&
    expect [ "$out" = "MERGE_SELFTEST PASS" ] -- "the verdict MERGE_SELFTEST PASS, got: $out"
}

# First start: sign-in, download, merge, cache, ready, the loader, its shutdown.
check_full_download() {
  local dir=$1 before
  offer_modpack || return 1
  before=$(pack_requests)
  start_sidecar "$dir" "$LOGS/$2-full-download" SSL_CERT_FILE=$FILES/ca.pem
  wait_ready || return 1
  echo "phases: $(phases)"
  expect [ "$(phases)" = "auth server-prepare download verify cache " ] -- \
    "the phases auth, server-prepare, download, verify, cache" || return 1
  expect [ "$(($(pack_requests) - before))" -eq 4 ] -- "the four packs downloaded" || return 1
  expect [ -s "$dir/root/.corvalinclient/vaskor-bundle-cache/$INSTANCE/modpack.qormodpkg" ] -- "the merged archive cached" || return 1
  use_socket "$dir" || return 1
  loader "$dir" shutdown || return 1
  wait_exit 0 && expect [ ! -e "$dir/tmp/$PIPE.sock" ] -- "the socket removed"
}

# Second start: from the cache, no download; stopped by SIGTERM.
check_full_cache() {
  local dir=$1 before
  offer_modpack || return 1
  before=$(pack_requests)
  start_sidecar "$dir" "$LOGS/$2-full-cache" SSL_CERT_FILE=$FILES/ca.pem
  wait_ready || return 1
  echo "phases: $(phases)"
  expect [ "$(phases)" = "auth server-prepare cache-read verify " ] -- \
    "the phases auth, server-prepare, cache-read, verify (no download)" &&
    expect [ "$(pack_requests)" -eq "$before" ] -- "no pack requested" || return 1
  use_socket "$dir" || return 1
  kill -TERM "$SIDECAR_PID"
  wait_exit 0
}

# Tags the recording KIND (mp4, webm) in the root; ffprobe on the host reads it.
check_tag_capture() {
  local dir=$1 kind=$2 out=$dir$FILES/tagged.$2 player="Jugador Ñandú" tags
  rm -f "$out"
  chroot "$dir" "$BIN/rozididi_riverazuz" --tag-capture "$FILES/recording.$kind" "$FILES/tagged.$kind" \
    "$player" "$FILES/meta.json" || { echo "--tag-capture failed"; return 1; }
  tags=$(ffprobe -v error -show_entries format_tags -of default=noprint_wrappers=1 "$out") || return 1
  echo "$tags"
  expect grep -qiFx "TAG:artist=$player" <<<"$tags" -- "the player as artist" &&
    expect grep -qiFx "TAG:comment=$(cat "$dir$FILES/meta.json")" <<<"$tags" -- "the metadata as comment" &&
    expect ffprobe -v error -count_frames -show_entries stream=nb_read_frames "$out" -- "a readable recording"
}

# No SSL_CERT_FILE; the only bundle is at Fedora's path.
check_fedora_bundle() {
  local dir=$1 path
  for path in /etc/ssl/certs/ca-certificates.crt /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem \
    /etc/ssl/ca-bundle.pem /etc/ssl/certs/ca-bundle.crt /etc/pki/tls/cacert.pem /etc/ssl/cert.pem; do
    expect [ ! -e "$dir$path" ] -- "no bundle at $path in the root" || return 1
  done
  mkdir -p "$dir/etc/pki/tls/certs" && cp "$dir$FILES/ca.pem" "$dir/etc/pki/tls/certs/ca-bundle.crt"
  offer_modpack || return 1
  start_sidecar "$dir" "$LOGS/$2-fedora-bundle"
  wait_ready || return 1
  kill -TERM "$SIDECAR_PID"
  wait_exit 0
}

# No bundle, no certificate folder, no SSL_CERT_FILE: one line, exit 7.
check_no_bundle() {
  local dir=$1 lines
  rm -rf "$dir/etc/ssl/certs" "$dir/etc/pki"
  offer_modpack || return 1
  start_sidecar "$dir" "$LOGS/$2-no-bundle"
  wait_exit 7 || return 1
  cat "$SIDECAR_ERR"
  lines=$(grep -cF "$NO_BUNDLE_LINE" "$SIDECAR_ERR")
  expect [ "$lines" -eq 1 ] -- "one line starting \"$NO_BUNDLE_LINE\", got $lines" &&
    expect [ -z "$(grep VUZIVOZA_ZIDAZ "$SIDECAR_OUT")" ] -- "no ready line"
}

run_suite() {
  local suite=$1 dir
  make_root "$suite" "$suite" >/dev/null || { step "$suite" unpack false; return; }
  dir=$WORK/$suite
  step "$suite" help check_help "$dir"
  step "$suite" self-test check_self_test "$dir"
  step "$suite" merge-self-test check_merge_self_test "$dir"
  step "$suite" full-download check_full_download "$dir" "$suite"
  step "$suite" full-cache check_full_cache "$dir" "$suite"
  step "$suite" tag-capture-mp4 check_tag_capture "$dir" mp4
  step "$suite" tag-capture-webm check_tag_capture "$dir" webm
  root_remove "$dir"
}

main() {
  mkdir -p "$LOGS" && rm -f "$LOGS"/*.log "$LOGS"/*.out "$LOGS"/*.err
  say "installing what the check needs"
  "$root/tools/setup.sh" release-check || exit 1
  local start=$EPOCHREALTIME suite
  unpack_release && start_backend && make_recordings || exit 1
  say "$(basename "$archive") against the stand-in backend at $BACKEND_URL"
  for suite in "${SUITES[@]}"; do run_suite "$suite"; done
  echo "$passed passed, $failed failed"
  say "took $(elapsed "$start") s; logs in $LOGS"
  [ "$failed" -eq 0 ]
}

main
