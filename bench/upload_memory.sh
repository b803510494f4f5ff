#!/usr/bin/env bash
# Clip import figures: peak memory of the service while a large file is uploaded to
# /api/media/import, against its peak after a small upload in the same run, and the upload's
# throughput against writing the same bytes to a file directly.
# Usage: bench/upload_memory.sh [build-dir] [size-MiB, default 2048]
set -euo pipefail
build=${1:-build}
size_mib=${2:-2048}
bin="$(cd "$(dirname "$0")/.." && pwd)/$build/reelvane"
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export RVN_DATA_DIR="$work/data" RVN_PORT=$port RVN_NO_DESKTOP=1
"$bin" serve >"$work/log" 2>&1 &
pid=$!
until curl -sf "http://127.0.0.1:$port/health" >/dev/null; do sleep 0.01; done

python3 - "$pid" "$port" "$size_mib" "$work" <<'PY'
import json, os, socket, sys, threading, time

pid, port, size_mib, work = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
CHUNK = bytes(range(256)) * 4096  # 1 MiB, not all one byte
BOUNDARY = "----reelvane-bench"

def status(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) // 1024  # MiB
    return 0

def upload(name, mib):
    head = (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"files\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{BOUNDARY}--\r\n".encode()
    length = len(head) + mib * len(CHUNK) + len(tail)
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"POST /api/media/import HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
               f"Content-Length: {length}\r\nConnection: close\r\n\r\n").encode() + head)
    t0 = time.monotonic()
    for _ in range(mib):
        s.sendall(CHUNK)
    s.sendall(tail)
    answer = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        answer += data
    elapsed = time.monotonic() - t0
    s.close()
    body = json.loads(answer.split(b"\r\n\r\n", 1)[1])
    assert len(body["added"]) == 1, body
    os.remove(body["added"][0]["media"]["path"])
    return elapsed

peak_rss = [0]
stop = threading.Event()
def sample():
    while not stop.is_set():
        peak_rss[0] = max(peak_rss[0], status("VmRSS:"))
        time.sleep(0.02)
threading.Thread(target=sample, daemon=True).start()

upload("warm-up.wav", 16)
baseline = status("VmHWM:")
big_s = upload("big.wav", size_mib)
stop.set()
peak = status("VmHWM:")

# Baseline throughput: the same bytes written straight to a file on the same disk.
path = os.path.join(work, "direct.bin")
t0 = time.monotonic()
with open(path, "wb") as f:
    for _ in range(size_mib):
        f.write(CHUNK)
direct_s = time.monotonic() - t0
os.remove(path)

print(f"peak RSS after a 16 MiB upload (baseline): {baseline} MiB")
print(f"peak RSS during a {size_mib} MiB upload: {peak} MiB (sampled {peak_rss[0]} MiB), "
      f"ratio {peak / max(baseline, 1):.2f}")
print(f"upload {size_mib} MiB: {big_s:.1f} s ({size_mib / big_s:.0f} MiB/s); direct file write "
      f"{direct_s:.1f} s ({size_mib / direct_s:.0f} MiB/s); time ratio {big_s / direct_s:.2f}")
PY
