#!/usr/bin/env bash
# Montage render figures: a reference montage of N kill clips of about 6 s cut from the 1080p60
# fixture to the 128 BPM song, rendered by `reelvane render`, against a plain 1080p60 encode of the
# same length in the same run (the baseline: one libx264 veryfast encode of the fixture, the cost a
# render cannot go under). Reports wall times, the real-time factor (wall time / montage length),
# the ratio to the baseline and the peak resident memory of the reelvane process (not of ffmpeg).
#
# Usage: bench/render.sh [STYLE] [CLIPS] [build-dir]   (needs `make fixtures`)
# Environment:
#   FINISH=1    also render the same montage with the finishing extras (title, kill counter, two
#               text layers and the 1440p60 delivery preset) and report its ratio to the plain
#               montage; a 1440p upscale encode of the montage is timed as its floor
#   WORKERS=N   clip workers of the render (default: the render's own pool)
#   SEQUENTIAL=1  also render with one clip worker
#   BIN=path    the reelvane executable to time (default: <build-dir>/reelvane)
#   KEEP=dir    copy the rendered montages there (for picture comparisons between builds)
set -euo pipefail
if [ -d "${1:-}" ]; then set -- RAZAVA 8 "$1"; fi  # bench/run passes the build folder only
style=${1:-RAZAVA}
clips=${2:-8}
build=${3:-build}
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${BIN:-$root/$build/reelvane}"
src="$root/$build/fixtures/gameplay_1080p60.mp4"
song_fixture="$root/$build/fixtures/song_128bpm.wav"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export RVN_DATA_DIR="$work/data" RVN_NO_DESKTOP=1 HOME="$work/home"
mkdir -p "$work/data/imports"
cp "$song_fixture" "$work/data/imports/song.wav"

python3 - "$src" "$work/data/imports/song.wav" "$style" "$clips" "$work" <<'PY'
import json, sys
src, song, style, n, work = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
clips = []
for i in range(n):
    kill = 3.5 + (i % 5) * 0.25
    clips.append({"src": src, "start": kill - 3.0, "end": kill + 3.0, "kill": kill})
plain = {"style": style, "song": song, "sfx_gain": 0.55, "clips": clips}
json.dump(plain, open(f"{work}/spec.json", "w"))
finish = dict(plain)
finish.update({
    "title": "BENCH MONTAGE", "counter": True,
    "export_preset": "delivery_1440p60",
    "text_layers": [{"text": "ONE", "start": 1, "duration": 3}, {"text": "TWO", "start": 6, "duration": 3}],
})
json.dump(finish, open(f"{work}/spec_finish.json", "w"))
PY

now_ms() { date +%s%3N; }

render() {  # spec-file label workers -> "ms length peak"
  local spec=$1 label=$2 workers=$3 out="$work/out_$2"
  local t0 t1 pid peak=0 hwm
  t0=$(now_ms)
  RVN_RENDER_WORKERS=$workers "$bin" render "$spec" --out "$out" >"$work/log_$label" 2>&1 &
  pid=$!
  while kill -0 $pid 2>/dev/null; do
    hwm=$(awk '/VmHWM/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)
    [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
    sleep 0.2
  done
  wait $pid || { cat "$work/log_$label" >&2; exit 1; }
  t1=$(now_ms)
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$out/montage.mp4" "$KEEP/$style-$label.mp4"; fi
  local len
  len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out/montage.mp4")
  echo "$((t1 - t0)) $len $peak"
}

plain_encode() {  # seconds scale -> ms: one veryfast encode of the fixture, looped to the length
  local t0 t1
  t0=$(now_ms)
  ffmpeg -y -hide_banner -loglevel error -stream_loop -1 -i "$src" -t "$1" -vf "$2" \
    -c:v libx264 -preset veryfast -crf 18 -pix_fmt yuv420p -r 60 -an "$work/plain.mp4"
  t1=$(now_ms)
  echo $((t1 - t0))
}

read -r msr lenr peakr < <(render "$work/spec.json" plain "${WORKERS:-0}")
msb=$(plain_encode "$lenr" null)
rows=("render $msr $lenr $peakr" "baseline $msb $lenr 0")
if [ -n "${SEQUENTIAL:-}" ]; then
  read -r mss lens peaks < <(render "$work/spec.json" sequential 1)
  rows+=("sequential $mss $lens $peaks")
fi
if [ -n "${FINISH:-}" ]; then
  read -r msf lenf peakf < <(render "$work/spec_finish.json" finish "${WORKERS:-0}")
  msu=$(plain_encode "$lenr" "scale=2560:1440:flags=lanczos")
  rows+=("finish $msf $lenf $peakf" "upscale $msu $lenr 0")
fi
grep -h "^  " "$work/log_plain" | head -40 >&2

python3 - "$style" "$clips" "$(nproc)" "${rows[@]}" <<'PY'
import sys
style, clips, cores, *rows = sys.argv[1:]
r = {}
for row in rows:
    label, ms, length, peak = row.split()
    r[label] = (float(ms) / 1000, float(length), int(peak))
base = r["baseline"][0]
length = r["render"][1]
print(f"{style}, {clips} kill clips, montage {length:.2f} s, {cores} cores")
print(f"  plain 1080p60 encode of {length:.1f} s (baseline): {base:.1f} s wall, real-time factor {base/length:.2f}")
for label in ("render", "sequential", "finish"):
    if label in r:
        t, ln, peak = r[label]
        print(f"  {label:10s}: {t:.1f} s wall, real-time factor {t/ln:.2f}, {t/base:.2f}x the baseline, peak RSS {peak/1024:.1f} MiB")
if "finish" in r:
    up = r["upscale"][0]
    print(f"  1440p upscale encode of {length:.1f} s (finishing floor): {up:.1f} s wall, {up/base:.2f}x the baseline")
    print(f"  finish / render: {r['finish'][0]/r['render'][0]:.2f}")
PY
