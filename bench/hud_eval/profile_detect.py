#!/usr/bin/env python3
"""Where the wall time of `reelvane detect` goes, phase by phase, on clips of the evaluation sets.

    python3 bench/hud_eval/profile_detect.py [--binary build/reelvane] [--manifest ...]
        [--clips a,b] [--save DIR] [--env NAME=VALUE ...]

The phases are told apart by the progress messages the command prints: self-location ("locating
HUD ..." up to "located ..." or "could not locate ..."), the popup scan ("scanning ..."), the
counter fallback (from "+XP popup was blind ..."), the killfeed scan. While the command runs, the
CPU time of the process and of each ffmpeg child is sampled from /proc every 50 ms, so each phase
shows its wall time, the CPU spent in this process (OCR, pixel work) and in ffmpeg (decoding,
cropping, PNG writing), and how busy the two cores were ((process + ffmpeg CPU) / wall; 2.0 is
both cores full). A plain decode of the same clip (`ffmpeg -i CLIP -f null -`) runs first, as the
baseline the ratios are taken to. With --save, each clip's JSON output is kept as
DIR/<clip>.json (for diffing the events of two builds).
"""

import argparse
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent
TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """utime + stime of one process in seconds, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, IndexError, ValueError):
        return None


def children_of(pid):
    out = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def phase_of(message, current):
    if message.startswith("locating HUD"):
        return "locate"
    if message.startswith("located") or message.startswith("could not locate") or \
            message.startswith("reusing located"):
        return "popup scan"
    if message.startswith("scanning"):
        return "popup scan"
    if message.startswith("+XP popup was blind"):
        return "counter"
    if message.startswith("reading Valorant"):
        return "killfeed"
    return current


def profile(cmd, env):
    """Runs cmd; returns (stdout, [(phase, wall, own cpu, ffmpeg cpu)], total wall)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    marks = []  # (time, phase) when a phase begins
    lock = threading.Lock()

    def read_err():
        current = "start"
        for line in p.stderr:
            message = line.strip().lstrip(".")
            phase = phase_of(message, current)
            if phase != current:
                with lock:
                    marks.append((time.monotonic(), phase))
                current = phase

    reader = threading.Thread(target=read_err)
    reader.start()
    samples = []  # (time, own cpu, ffmpeg cpu total so far)
    seen_ff = {}  # ffmpeg pid -> last cpu
    while p.poll() is None:
        own = cpu_of(p.pid)
        for c in children_of(p.pid):
            v = cpu_of(c)
            if v is not None:
                seen_ff[c] = v
        if own is not None:
            samples.append((time.monotonic(), own, sum(seen_ff.values())))
        time.sleep(0.05)
    out = p.stdout.read()
    reader.join()
    end = time.monotonic()
    # The last sample before the end stands for the whole run (exited children were caught
    # at their last sample; a child ending within 50 ms of its last sample loses that bit).
    bounds = [(t0, "start")] + marks + [(end, None)]
    phases = []

    def at(t):
        best = (0.0, 0.0)
        for ts, own, ff in samples:
            if ts <= t:
                best = (own, ff)
        return best

    for (ta, name), (tb, _) in zip(bounds, bounds[1:]):
        a, b = at(ta), at(tb)
        phases.append((name, tb - ta, b[0] - a[0], b[1] - a[1]))
    return out, phases, end - t0, p.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=str(REPO / "build" / "reelvane"))
    ap.add_argument("--manifest",
                    default=str(REPO / "build" / "bench-media" / "hud_clips" / "manifest.json"))
    ap.add_argument("--clips", help="comma-separated clip names (default: all)")
    ap.add_argument("--save", help="folder for each clip's JSON output")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the command")
    args = ap.parse_args()
    manifest = Path(args.manifest)
    clips = [c for c in json.loads(manifest.read_text())["clips"]
             if not args.clips or c["name"] in args.clips.split(",")]
    env = dict(os.environ)
    for kv in args.env:
        k, v = kv.split("=", 1)
        env[k] = v
    if args.save:
        Path(args.save).mkdir(parents=True, exist_ok=True)
    print("| clip | phase | wall | this process CPU | ffmpeg CPU | cores busy | wall / decode |")
    print("|---|---|---|---|---|---|---|")
    for c in clips:
        game = "valorant" if c.get("tool") == "killfeed" else "fortnite"
        path = str(manifest.parent / c["file"])
        t = time.monotonic()
        subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], check=True)
        decode = time.monotonic() - t
        cmd = [args.binary, "detect", path, "--game", game, "--finish-policy", "separate", "--json"]
        out, phases, wall, rc = profile(cmd, env)
        if args.save:
            (Path(args.save) / (c["name"] + ".json")).write_text(out if rc == 0 else "FAILED\n")
        for name, w, own, ff in phases:
            if w < 0.005:
                continue
            print("| %s | %s | %.1f s | %.1f s | %.1f s | %.2f | %.2f |" % (
                c["name"], name, w, own, ff, (own + ff) / w if w else 0, w / decode), flush=True)
        own = sum(p[2] for p in phases)
        ff = sum(p[3] for p in phases)
        print("| %s | **all** (decode %.1f s) | %.1f s | %.1f s | %.1f s | %.2f | **%.2f** |" % (
            c["name"], decode, wall, own, ff, (own + ff) / wall, wall / decode), flush=True)


if __name__ == "__main__":
    main()
