#!/usr/bin/env bash
# Montage render figures: a reference montage of N kill clips of about 6 s cut from the 1080p60
# fixture to the 128 BPM song, rendered by `reelvane render`, against a plain 1080p60 encode of the
# same length in the same run (the baseline: one libx264 veryfast encode of the fixture, the cost a
# render cannot go under). Reports wall times, the real-time factor (wall time / montage length),
# the ratio to the baseline, CPU seconds (user + system of the run and every child it waited for,
# ffmpeg included) with their ratio to the baseline's, the peak resident memory of the reelvane
# process (not of ffmpeg) and the one-minute load average at the start and end of each run.
# On a shared machine the wall times move with the load; the CPU seconds barely do, so their ratio
# is the figure to compare between runs.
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

# Runs a command and prints "wall-ms cpu-s peak-kB load-before load-after exit-status": CPU is the user +
# system time of the command and of every process it waited for (getrusage of the children),
# the peak is the command's own VmHWM, polled without forking so the poll costs nothing measurable.
measure() {  # log-file command... -> "ms cpu peak load0 load1 rc"
  python3 - "$@" <<'PY'
import os, resource, subprocess, sys, time
log, cmd = sys.argv[1], sys.argv[2:]
load = lambda: open("/proc/loadavg").read().split()[0]
l0, t0, peak = load(), time.monotonic(), 0
with open(log, "w") as out:
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    while p.poll() is None:
        try:
            for line in open(f"/proc/{p.pid}/status"):
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.2)
wall = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall * 1000:.0f} {ru.ru_utime + ru.ru_stime:.2f} {peak} {l0} {load()} {p.returncode}")
PY
}

render() {  # spec-file label workers -> "ms length peak cpu load0 load1"
  local spec=$1 label=$2 workers=$3 out="$work/out_$2"
  local ms cpu peak l0 l1 rc
  read -r ms cpu peak l0 l1 rc < <(RVN_RENDER_WORKERS=$workers measure "$work/log_$label" \
    "$bin" render "$spec" --out "$out")
  if [ "${rc:-1}" != 0 ]; then cat "$work/log_$label" >&2; exit 1; fi
  if [ -n "${KEEP:-}" ]; then mkdir -p "$KEEP" && cp "$out/montage.mp4" "$KEEP/$style-$label.mp4"; fi
  local len
  len=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out/montage.mp4")
  echo "$ms $len $peak $cpu $l0 $l1"
}

plain_encode() {  # seconds scale label -> "ms cpu load0 load1": one veryfast encode of the fixture,
  local ms cpu peak l0 l1 rc  # looped to the length
  read -r ms cpu peak l0 l1 rc < <(measure "$work/log_$3" ffmpeg -y -hide_banner -loglevel error \
    -stream_loop -1 -i "$src" -t "$1" -vf "$2" -c:v libx264 -preset veryfast -crf 18 \
    -pix_fmt yuv420p -r 60 -an "$work/plain.mp4")
  if [ "${rc:-1}" != 0 ]; then cat "$work/log_$3" >&2; exit 1; fi
  echo "$ms $cpu $l0 $l1"
}

read -r msr lenr peakr cpur l0r l1r < <(render "$work/spec.json" plain "${WORKERS:-0}")
read -r msb cpub l0b l1b < <(plain_encode "$lenr" null baseline)
rows=("render $msr $lenr $peakr $cpur $l0r $l1r" "baseline $msb $lenr 0 $cpub $l0b $l1b")
if [ -n "${SEQUENTIAL:-}" ]; then
  read -r mss lens peaks cpus l0s l1s < <(render "$work/spec.json" sequential 1)
  rows+=("sequential $mss $lens $peaks $cpus $l0s $l1s")
fi
if [ -n "${FINISH:-}" ]; then
  read -r msf lenf peakf cpuf l0f l1f < <(render "$work/spec_finish.json" finish "${WORKERS:-0}")
  read -r msu cpuu l0u l1u < <(plain_encode "$lenr" "scale=2560:1440:flags=lanczos" upscale)
  rows+=("finish $msf $lenf $peakf $cpuf $l0f $l1f" "upscale $msu $lenr 0 $cpuu $l0u $l1u")
fi
grep -h "^  " "$work/log_plain" | head -40 >&2

python3 - "$style" "$clips" "$(nproc)" "${rows[@]}" <<'PY'
import sys
style, clips, cores, *rows = sys.argv[1:]
r = {}
for row in rows:
    label, ms, length, peak, cpu, l0, l1 = row.split()
    r[label] = (float(ms) / 1000, float(length), int(peak), float(cpu), f"load {l0} -> {l1}")
base, _, _, base_cpu, base_load = r["baseline"]
length = r["render"][1]
print(f"{style}, {clips} kill clips, montage {length:.2f} s, {cores} cores")
print(f"  plain 1080p60 encode of {length:.1f} s (baseline): {base:.1f} s wall, real-time factor "
      f"{base/length:.2f}, {base_cpu:.1f} CPU s ({base_load})")
for label in ("render", "sequential", "finish"):
    if label in r:
        t, ln, peak, cpu, load = r[label]
        print(f"  {label:10s}: {t:.1f} s wall, real-time factor {t/ln:.2f}, {t/base:.2f}x the baseline; "
              f"{cpu:.1f} CPU s, {cpu/base_cpu:.2f}x the baseline's CPU; peak RSS {peak/1024:.1f} MiB ({load})")
if "finish" in r:
    up, _, _, up_cpu, up_load = r["upscale"]
    print(f"  1440p upscale encode of {length:.1f} s (finishing floor): {up:.1f} s wall, {up/base:.2f}x the "
          f"baseline; {up_cpu:.1f} CPU s, {up_cpu/base_cpu:.2f}x the baseline's CPU ({up_load})")
    f, rr = r["finish"], r["render"]
    print(f"  finish / render: {f[0]/rr[0]:.2f} wall, {f[3]/rr[3]:.2f} CPU")
PY
