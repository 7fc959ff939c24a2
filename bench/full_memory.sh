#!/usr/bin/env bash
# Peak resident memory of "--full" serving a package of N MiB, against the
# stand-in backend on loopback. Prints one Markdown table row.
#
#   bench/full_memory.sh BUILD_DIR [N]      (N in MiB, default 256)
set -euo pipefail
build=$1
mib=${2:-256}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /var/tmp/qor-bench-full.XXXXXX)
backend_pid=
cleanup() {
  [ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null && wait "$backend_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

key=$(printf '%02x' $(seq 1 32))
mkdir -p "$work/mod/big" "$work/backend" "$work/home"
# Files of 1 MiB with distinct contents.
for i in $(seq 1 "$mib"); do
  head -c 1048576 /dev/urandom >"$work/mod/big/F$i.class"
done
"$build/tools/qorpkg" build --key "$key" --out "$work/backend/r1.pkg" "$work/mod/big" >/dev/null
rm -rf "$work/mod"
size=$(stat -c %s "$work/backend/r1.pkg")

coproc BACKEND { exec python3 "$root/tests/backend/backend.py" --dir "$work/backend" 2>/dev/null; }
backend_pid=$BACKEND_PID
read -r ready <&"${BACKEND[0]}"
port=$(sed -E 's/.*"https_port": ([0-9]+).*/\1/' <<<"$ready")
base="https://localhost:$port"
cat >"$work/backend/script.json" <<JSON
{"routes": {
  "POST /api/vivivada/auth": [{"json": {"session_id": "s-1", "session_key": "$key",
    "bundle_url": "$base/bundle/r1", "bundle_etag": "r1", "bundle_size": $size}}],
  "GET /bundle/r1": [{"file": "r1.pkg"}]}}
JSON

socket="$work/sock/s.sock"
HOME="$work/home" SSL_CERT_FILE="$work/backend/ca.pem" \
  "$build/app/rozididi_riverazuz" --api-base "$base" --instance-id bench --full \
  --pipe-name "$socket" --mojang-bearer tok >/dev/null 2>"$work/stderr.txt" &
full_pid=$!
for _ in $(seq 1 1200); do
  [ -S "$socket" ] && break
  sleep 0.1
done
served=no
[ -S "$socket" ] && served=yes
# The kernel's high-water mark of the resident set, read while it serves.
peak_kib=$(sed -nE 's/^VmHWM:\s+([0-9]+) kB/\1/p' "/proc/$full_pid/status")
kill -TERM "$full_pid"
wait "$full_pid" || true
peak_mib=$(( (peak_kib + 1023) / 1024 ))
limit=$(( mib + 32 ))
met=yes
[ "$served" = yes ] && [ "$peak_mib" -le "$limit" ] || met="**no**"
note=""
[ "$served" = yes ] || note=" (never served: $(tail -1 "$work/stderr.txt"))"
echo "| peak memory of \"--full\" serving a package of $mib MiB | $peak_mib MiB max RSS | — | — | — | ≤ $limit MiB | $met$note |"
