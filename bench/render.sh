#!/usr/bin/env bash
# Montage render figures: a reference montage of N kill clips of about 6 s cut from the 1080p60
# fixture, rendered by `reelvane render` once with one clip worker (every ffmpeg pass one after
# another) and once with the default pool. Reports wall time, the real-time factor (wall time /
# montage length), the pool's gain over the sequential run, and the peak resident memory of the
# reelvane process itself (not of ffmpeg).
# Usage: bench/render.sh [STYLE] [CLIPS] [build-dir]   (needs `make fixtures`)
set -euo pipefail
style=${1:-RAZAVA}
clips=${2:-8}
build=${3:-build}
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/$build/reelvane"
src="$root/$build/fixtures/gameplay_1080p60.mp4"
song_fixture="$root/$build/fixtures/song_128bpm.wav"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export RVN_DATA_DIR="$work/data" RVN_NO_DESKTOP=1 HOME="$work/home"
mkdir -p "$work/data/imports"
cp "$song_fixture" "$work/data/imports/song.wav"

python3 - "$src" "$work/data/imports/song.wav" "$style" "$clips" >"$work/spec.json" <<'PY'
import json, sys
src, song, style, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
clips = []
for i in range(n):
    kill = 3.5 + (i % 5) * 0.25
    clips.append({"src": src, "start": kill - 3.0, "end": kill + 3.0, "kill": kill})
print(json.dumps({"style": style, "song": song, "sfx_gain": 0.55, "clips": clips}))
PY

run() {  # workers label
  local workers=$1 out="$work/out_$1"
  local t0 t1 pid peak=0 hwm
  t0=$(date +%s%3N)
  RVN_RENDER_WORKERS=$workers "$bin" render "$work/spec.json" --out "$out" >"$work/log_$workers" 2>&1 &
  pid=$!
  while kill -0 $pid 2>/dev/null; do
    hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)
    [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
    sleep 0.2
  done
  wait $pid || { cat "$work/log_$workers"; exit 1; }
  t1=$(date +%s%3N)
  local len
  len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out/montage.mp4")
  echo "$workers $((t1 - t0)) $len $peak"
}

read -r w1 ms1 len1 peak1 < <(run 1)
read -r wn msn lenn peakn < <(run 0)
python3 - "$style" "$clips" "$ms1" "$len1" "$peak1" "$msn" "$lenn" "$peakn" "$(nproc)" <<'PY'
import sys
style, clips, ms1, len1, peak1, msn, lenn, peakn, cores = sys.argv[1:]
ms1, msn, len1, lenn = float(ms1), float(msn), float(len1), float(lenn)
print(f"{style}, {clips} kill clips, montage {lenn:.2f} s, {cores} cores")
print(f"  one clip worker (sequential passes): {ms1/1000:.1f} s wall, real-time factor {ms1/1000/len1:.2f}, peak RSS {int(peak1)/1024:.1f} MiB")
print(f"  worker pool (default):               {msn/1000:.1f} s wall, real-time factor {msn/1000/lenn:.2f}, peak RSS {int(peakn)/1024:.1f} MiB")
print(f"  pool / sequential wall time: {msn/ms1:.2f}")
PY
