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
# No bytecode of the demo's module (which the helper imports) in the tree.
export LC_ALL=C.UTF-8 TZ=UTC PYTHONDONTWRITEBYTECODE=1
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
LD_SO=/lib64/ld-linux-x86-64.so.2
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
  cp "$WORK"/backend/{backend.log,requests.jsonl} "$LOGS/" 2>/dev/null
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
  stop_leftover_sidecar
  printf '%-10s %-20s %-6s %5.1f s\n' "$where" "$name" "$result" "$(elapsed "$start")"
  [ "$result" = passed ] || tail -n 8 "$log" | sed 's/^/    | /'
}

# A step that failed half way may leave its sidecar serving; the next one
# needs the socket.
stop_leftover_sidecar() {
  [ -n "$SIDECAR_PID" ] || return 0
  kill -KILL "$SIDECAR_PID" 2>/dev/null
  wait "$SIDECAR_PID" 2>/dev/null
  SIDECAR_PID=
}

# Seconds since START, an EPOCHREALTIME.
elapsed() { awk -v start="$1" -v now="$EPOCHREALTIME" 'BEGIN { printf "%.1f", now - start }'; }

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

# A fresh root of SUITE at WORK/NAME with the release's binaries in BIN, the
# backend's CA and the recordings in FILES.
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
  if ! read -r -t 30 ready <&"${BACKEND[0]}" || [[ $ready != READY* ]]; then
    say "the stand-in backend did not start; see $BACKEND_DIR/backend.log"
    return 1
  fi
  BACKEND_PORT=$(sed 's/.*"https_port": \([0-9]*\).*/\1/' <<<"$ready")
  BACKEND_URL=https://localhost:$BACKEND_PORT
}

# The sign-in answers; with an argument, the backend redirects the packs'
# requests to that base URL.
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

# A free port on loopback for a server that takes its port from a file.
free_port() {
  "$PYTHON" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listening() {
  local port=$1 i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  say "nothing listens on port $port"
  return 1
}

# tinyproxy on loopback, letting CONNECT through to the backend and the web
# server only; it logs every request.
start_proxy() {
  local dir=$WORK/proxy
  PROXY_PORT=$(free_port) PROXY_LOG=$LOGS/tinyproxy.log
  mkdir -p "$dir" && rm -f "$PROXY_LOG"
  cat >"$dir/tinyproxy.conf" <<CONF
Port $PROXY_PORT
Listen 127.0.0.1
Timeout 120
LogFile "$PROXY_LOG"
LogLevel Connect
MaxClients 50
Allow 127.0.0.1
ConnectPort $BACKEND_PORT
ConnectPort $WEB_PORT
CONF
  tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/stdout.log" 2>&1 &
  SERVERS+=($!)
  wait_listening "$PROXY_PORT"
}

# nginx on loopback serving the packs over HTTPS, with a certificate of the
# backend's CA for localhost, at 1 MiB/s so that a download can be cut part
# way; it answers ranges itself.
start_web_server() {
  local dir=$WORK/web
  WEB_PORT=$(free_port) WEB_LOG=$LOGS/nginx-access.log
  mkdir -p "$dir/www/packs" "$dir/temp" && rm -f "$WEB_LOG"
  cp "$BACKEND_DIR"/packs/*.qormodpkg "$dir/www/packs/"
  issue_certificate "$dir" || return 1
  cat >"$dir/nginx.conf" <<CONF
daemon off;
# Its files are in root's own work folder.
user root;
worker_processes 1;
pid $dir/nginx.pid;
error_log $LOGS/nginx-error.log info;
events { worker_connections 64; }
http {
  log_format check '\$request_method \$uri \$status range="\$http_range" sent=\$body_bytes_sent';
  access_log $WEB_LOG check;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$WEB_PORT ssl;
    server_name localhost;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    location /packs/ {
      root $dir/www;
      limit_rate 1m;
    }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$LOGS/nginx-error.log" &
  SERVERS+=($!)
  wait_listening "$WEB_PORT"
}

issue_certificate() {
  local dir=$1
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n' \
      >"$dir/server.ext" &&
    openssl x509 -req -in "$dir/server.csr" -CA "$BACKEND_DIR/ca.pem" -CAkey "$BACKEND_DIR/ca.key" -CAcreateserial \
      -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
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
  local want=${1:-0} i status start=$EPOCHREALTIME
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
  echo "the sidecar ended with status $status $(elapsed "$start") s after it was asked to"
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
  expect [ "$(unzip -Z1 "$WORK/hello.zip" | sort | tr '\n' ' ')" = "assets/hello/greeting.txt demo/Hello.class " ] -- \
    "the mod's two files in its ZIP" || return 1
  loader "$dir" entry big big/blob.bin >"$WORK/blob.bin" &&
    expect cmp "$WORK/blob.bin" "$WORK/big.bin" -- "the large mod's entry byte for byte"
}

# --- the steps ----------------------------------------------------------------

# The root's dynamic loader finds everything the binaries need: glibc alone.
check_libraries() {
  local dir=$1 binary listing
  chroot "$dir" "$LD_SO" --version | head -n 1
  for binary in rozididi_riverazuz qorpkg; do
    listing=$(chroot "$dir" "$LD_SO" --list "$BIN/$binary") || { echo "$binary does not load: $listing"; return 1; }
    echo "$binary:" && echo "$listing"
    expect [ -z "$(grep -vE '^\s*(linux-vdso\.so\.1 |libc\.so\.6 => /|/lib64/ld-linux-x86-64\.so\.2 )' <<<"$listing")" ] -- \
      "$binary to need nothing but glibc" || return 1
  done
}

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
  local dir=$1 kind=$2 player="Jugador Ñandú" tags
  local out=$dir$FILES/tagged.$kind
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
  echo "phases: $(phases)"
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

cache_dir() { echo "$1/root/.corvalinclient/vaskor-bundle-cache/$INSTANCE"; }

# The sign-in through the proxy, the packs from the web server at 1 MiB/s
# (the backend redirects there): a SIGTERM once a quarter of the large pack
# has arrived ends the run with 0 and leaves the part file.
check_proxy_cut() {
  local dir=$1 sha size part held i
  sha=$(sha256sum <"$BACKEND_DIR/packs/big.qormodpkg" | cut -d' ' -f1)
  size=$(stat -c %s "$BACKEND_DIR/packs/big.qormodpkg")
  part=$(cache_dir "$dir")/pack-$sha.qormodpkg.part
  offer_modpack "https://localhost:$WEB_PORT" || return 1
  start_sidecar "$dir" "$LOGS/$2-proxy-cut" SSL_CERT_FILE=$FILES/ca.pem HTTPS_PROXY="http://127.0.0.1:$PROXY_PORT"
  for ((i = 0; i < 600; i++)); do
    held=$(stat -c %s "$part" 2>/dev/null || echo 0)
    [ "$held" -ge $((size / 4)) ] && break
    kill -0 "$SIDECAR_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$SIDECAR_PID" 2>/dev/null
  wait_exit 0 || return 1
  echo "phases: $(phases)"
  CUT_AT=$(stat -c %s "$part" 2>/dev/null || echo 0)
  echo "the part held $held of $size bytes at the signal, $CUT_AT after the stop"
  expect [ "$CUT_AT" -gt 0 ] -- "a part file left" &&
    expect [ "$CUT_AT" -lt "$size" ] -- "the download cut part way" &&
    expect [ ! -e "$(cache_dir "$dir")/pack-$sha.qormodpkg" ] -- "no pack under its final name" &&
    expect [ -z "$(grep VUZIVOZA_ZIDAZ "$SIDECAR_OUT")" ] -- "no ready line"
}

# The next start asks the web server for the rest (206 from nginx) and serves.
check_proxy_resume() {
  local dir=$1 ranged
  start_sidecar "$dir" "$LOGS/$2-proxy-resume" SSL_CERT_FILE=$FILES/ca.pem HTTPS_PROXY="http://127.0.0.1:$PROXY_PORT"
  wait_ready || return 1
  echo "phases: $(phases)"
  cat "$WEB_LOG"
  ranged=$(grep "^GET /packs/big.qormodpkg " "$WEB_LOG" | tail -n 1)
  expect [ "$ranged" = "GET /packs/big.qormodpkg 206 range=\"bytes=$CUT_AT-\" sent=$(($(stat -c %s "$WORK/web/www/packs/big.qormodpkg") - CUT_AT))" ] -- \
    "nginx's 206 for bytes=$CUT_AT- of the large pack, got: $ranged" || return 1
  echo "the proxy's tunnels (backend port $BACKEND_PORT, web server port $WEB_PORT):"
  grep -o "CONNECT localhost:[0-9]* " "$PROXY_LOG" | sort | uniq -c
  expect grep -q "CONNECT localhost:$BACKEND_PORT " "$PROXY_LOG" -- "the sign-in through the proxy" &&
    expect grep -q "CONNECT localhost:$WEB_PORT " "$PROXY_LOG" -- "the downloads through the proxy" || return 1
  use_socket "$dir" || return 1
  loader "$dir" shutdown && wait_exit 0
}

run_trust_roots() {
  make_root bookworm fedora-ca || { step fedora-ca unpack false; return; }
  step fedora-ca full-sign-in check_fedora_bundle "$WORK/fedora-ca" fedora-ca
  root_remove "$WORK/fedora-ca"
  make_root bookworm no-ca || { step no-ca unpack false; return; }
  step no-ca full-fails-7 check_no_bundle "$WORK/no-ca" no-ca
  root_remove "$WORK/no-ca"
}

run_proxied_root() {
  if ! start_web_server || ! start_proxy; then
    step proxied servers false
    return
  fi
  make_root bookworm proxied || { step proxied unpack false; return; }
  step proxied proxy-nginx-cut check_proxy_cut "$WORK/proxied" proxied
  step proxied proxy-nginx-resume check_proxy_resume "$WORK/proxied" proxied
  root_remove "$WORK/proxied"
}

run_suite() {
  local suite=$1 dir
  make_root "$suite" "$suite" || { step "$suite" unpack false; return; }
  dir=$WORK/$suite
  step "$suite" libraries check_libraries "$dir"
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
  run_trust_roots
  run_proxied_root
  say "took $(elapsed "$start") s; logs in $LOGS"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

main
