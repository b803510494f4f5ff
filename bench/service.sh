#!/usr/bin/env bash
# Service core figures: range serving throughput against `cat`, /health under load (wrk), and the
# time from process start until /health answers. Usage: bench/service.sh [build-dir]
set -euo pipefail
build=${1:-build}
bin="$(cd "$(dirname "$0")/.." && pwd)/$build/reelvane"
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export RVN_DATA_DIR="$work/data" RVN_PORT=$port RVN_NO_DESKTOP=1

now_ms() { date +%s%3N; }
start=$(now_ms)
"$bin" serve >"$work/log" 2>&1 &
pid=$!
until curl -sf "http://127.0.0.1:$port/health" >/dev/null; do sleep 0.005; done
ready=$(( $(now_ms) - start ))
echo "start-up until /health answers: ${ready} ms"

mkdir -p "$work/data/out"
dd if=/dev/urandom of="$work/data/out/big.mp4" bs=1M count=1024 status=none
cat "$work/data/out/big.mp4" >/dev/null  # warm the page cache for both readers
t0=$(now_ms); cat "$work/data/out/big.mp4" >/dev/null; t1=$(now_ms)
curl -s -H 'Range: bytes=0-' -o /dev/null "http://127.0.0.1:$port/output/big.mp4"; t2=$(now_ms)
cat_ms=$((t1 - t0)); http_ms=$((t2 - t1))
echo "1 GiB: cat ${cat_ms} ms, range serving ${http_ms} ms, throughput ratio $(python3 -c "print(round($cat_ms/max($http_ms,1),3))")"

if command -v wrk >/dev/null; then
  wrk -t2 -c16 -d5s "http://127.0.0.1:$port/health" | grep -E 'Requests/sec|Latency'
fi
