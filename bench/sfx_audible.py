#!/usr/bin/env python3
"""Are the built-in sounds heard in a finished montage?

Renders the same two-kill montage with `reelvane render` twice per style, once with sound design
at the default gain (0.55, times the style's own weights) and once without it (the baseline), in
the packaged edition, where the presets play the built-in pack. Four styles cover all ten
built-in sounds. At each kill (impact), cut (whoosh) and the second and a half before the first
kill (riser) it compares the two renders' levels in three bands (sub < 150 Hz, mid 150 Hz-2 kHz,
high > 2 kHz): a sound is audible when its best band rises by at least 3 dB over the baseline.
Exits 1 when a sound is not.

Usage: bench/sfx_audible.py [build-dir [STYLE...]]   (needs `make fixtures` and the built-in pack)
"""
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, sys.argv[1] if len(sys.argv) > 1 else "build")
BIN = os.path.join(BUILD, "reelvane")
RATE = 48000
STYLES = sys.argv[2:] or ["RAZAVA", "HYPE", "PHONK", "WARMFLOW"]
BANDS = {"sub": "lowpass=f=150:p=2,lowpass=f=150:p=2", "mid": "highpass=f=150,lowpass=f=2000",
         "high": "highpass=f=2000:p=2,highpass=f=2000:p=2"}
AUDIBLE_DB = 3.0


def fixture(name):
    index = json.load(open(os.path.join(BUILD, "fixtures", "index.json")))
    return index[name]["media"]


def band_samples(path, chain):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vn", "-ac", "1", "-ar", str(RATE),
                          "-af", chain, "-f", "f32le", "-"], check=True, capture_output=True).stdout
    return struct.unpack(f"<{len(raw) // 4}f", raw)


def level_db(samples, t0, t1):
    a, b = max(0, int(t0 * RATE)), min(len(samples), int(t1 * RATE))
    if b <= a:
        return -120.0
    power = sum(x * x for x in samples[a:b]) / (b - a)
    return 10 * math.log10(power + 1e-12)


def render(work, style, gain, tag):
    src = fixture("gameplay_1080p60")
    clips = [{"src": src, "start": k - 1.6, "end": k + 1.6, "kill": k, "motion": "clean"} for k in (3.5, 6.1)]
    spec = {"style": style, "song": os.path.join(work, "data", "imports", "song.wav"),
            "sfx_gain": gain, "clips": clips}
    spec_file = os.path.join(work, f"{style}_{tag}.json")
    json.dump(spec, open(spec_file, "w"))
    out = os.path.join(work, f"out_{style}_{tag}")
    env = dict(os.environ, RVN_DATA_DIR=os.path.join(work, "data"), RVN_NO_DESKTOP="1",
               HOME=os.path.join(work, "home"))
    run = subprocess.run([BIN, "render", spec_file, "--out", out], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"render {style} {tag} failed:\n{run.stdout}\n{run.stderr}")
    return os.path.join(out, "montage.mp4"), run.stdout + run.stderr


def timeline(log):
    """Kill and cut times on the montage clock, from the render's own log lines."""
    beat = float(re.search(r"tempo \S+\s+drop \S+\s+beat ([\d.]+)s", log).group(1))
    kills, cuts, at = [], [], 0.0
    for m in re.finditer(r"  kill: .* seg ([\d.]+)s \((\d+)\+(\d+) beats", log):
        seg, pre = float(m.group(1)), int(m.group(2))
        if kills:
            cuts.append(at)
        kills.append(at + pre * beat)
        at += seg
    sfx = re.search(r"SFX \(\w+\): (\S+) / (\S+) / (\S+)", log).groups()
    return kills, cuts, sfx


def main():
    if not os.path.isdir(os.path.join(ROOT, "assets", "sfx", "reelvane")):
        sys.exit("the built-in pack is missing: run scripts/make-sfx")
    work = tempfile.mkdtemp(prefix="rvn-sfx-audible-")
    failed = False
    try:
        os.makedirs(os.path.join(work, "data", "imports"))
        shutil.copy(fixture("song_128bpm"), os.path.join(work, "data", "imports", "song.wav"))
        print(f"{'style':9} {'sound':28} {'where':>14}  " + "  ".join(f"{b:>6}" for b in BANDS) + "   best  verdict")
        for style in STYLES:
            on, log = render(work, style, 0.55, "on")
            off, _ = render(work, style, 0.0, "off")
            kills, cuts, sfx = timeline(log)
            bands_on = {b: band_samples(on, c) for b, c in BANDS.items()}
            bands_off = {b: band_samples(off, c) for b, c in BANDS.items()}
            checks = [(sfx[0], f"kill {k:.2f}s", k, k + 0.3) for k in kills]
            checks += [(sfx[1], f"cut {c:.2f}s", c - 0.35, c + 0.35) for c in cuts]
            checks.append((sfx[2], f"before {kills[0]:.2f}s", kills[0] - 1.5, kills[0]))
            for name, where, t0, t1 in checks:
                if "_none_" in name:
                    continue
                rises = [level_db(bands_on[b], t0, t1) - level_db(bands_off[b], t0, t1) for b in BANDS]
                best = max(rises)
                ok = best >= AUDIBLE_DB
                failed |= not ok
                print(f"{style:9} {name:28} {where:>14}  " + "  ".join(f"{r:+6.1f}" for r in rises) +
                      f"  {best:+5.1f}  {'audible' if ok else 'NOT AUDIBLE'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
