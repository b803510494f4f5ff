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

# Baseline in the same run: a bare HTTP server (Python's standard one) from process start until
# it answers. Best of five for both, each on a fresh port.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
best_bare=999999
for _ in 1 2 3 4 5; do
  bport=$(free_port)
  start=$(now_ms)
  python3 -m http.server "$bport" --bind 127.0.0.1 --directory "$work" >/dev/null 2>&1 &
  bpid=$!
  until curl -sf -o /dev/null "http://127.0.0.1:$bport/"; do sleep 0.005; done
  t=$(( $(now_ms) - start )); [ "$t" -lt "$best_bare" ] && best_bare=$t
  kill $bpid; wait $bpid 2>/dev/null || true
done
best_ready=999999
for _ in 1 2 3 4 5; do
  sport=$(free_port)
  start=$(now_ms)
  RVN_PORT=$sport "$bin" serve >"$work/log" 2>&1 &
  spid=$!
  until curl -sf "http://127.0.0.1:$sport/health" >/dev/null; do sleep 0.005; done
  t=$(( $(now_ms) - start )); [ "$t" -lt "$best_ready" ] && best_ready=$t
  kill $spid; wait $spid 2>/dev/null || true
done
echo "start-up until /health answers: ${best_ready} ms; bare HTTP server: ${best_bare} ms;" \
  "ratio $(python3 -c "print(round($best_ready/max($best_bare,1),2))");" \
  "shared libraries: $(ldd "$bin" | wc -l)"

"$bin" serve >"$work/log" 2>&1 &
pid=$!
until curl -sf "http://127.0.0.1:$port/health" >/dev/null; do sleep 0.005; done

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
