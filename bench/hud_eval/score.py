#!/usr/bin/env python3
"""Precision, recall and cost of `reelvane counter-kills` and `reelvane killfeed-kills` on the
evaluation clips of generate.py (fonts, resolutions and scenes the tests never use).

    python3 bench/hud_eval/generate.py clips     # once: build/bench-media/hud_clips
    python3 bench/hud_eval/score.py [--binary build/reelvane] [--manifest ...]
    python3 bench/hud_eval/score.py --manifest build/bench-media/hud_clips_fresh/manifest.json

Each tool runs with its defaults (counter and killfeed 1.0 reads a second, fixed crops). A
counter detection is true when it has the kind of a true step and lies within the counter's
confirmation delay after it (up to three sampling intervals); a killfeed kill is true when it
lies within one sampling interval after a true "Me" kill row appeared. Each true kill matches
once. A detection may carry a time up to half a sampling interval before the event: ffmpeg's
frame-rate filter shows at sample i the frame nearest to i / rate. The cost is the tool's wall time as a ratio to a plain ffmpeg decode of the same clip in
the same run (`ffmpeg -i CLIP -f null -`).
"""

import argparse
import json
import re
import subprocess
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent


def timed(cmd):
    t0 = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True)
    return p, time.monotonic() - t0


def detections(tool, out):
    found = []
    if tool == "counter":
        for m in re.finditer(r"^  t=\s*([\d.]+)s   (elim|knock)$", out, re.M):
            found.append(dict(t=float(m.group(1)), kind=m.group(2)))
    else:
        for m in re.finditer(r"^  t=\s*([\d.]+)s   (killed|was killed by)\s+(.*)$", out, re.M):
            if m.group(2) == "killed":
                found.append(dict(t=float(m.group(1)), kind="kill", other=m.group(3)))
    return found


def score(tool, truth, found):
    # ffmpeg's fps filter shows at sample i the frame nearest to time i / rate, which may lie up
    # to half an interval later: a detection may carry a time up to that much before the event.
    rate = 1.0  # both tools' default reads a second
    early = 0.5 / rate + 0.05
    window = (3 if tool == "counter" else 1) / rate + 0.05
    used, false = set(), []
    for d in found:
        match = None
        for i, k in enumerate(truth):
            if i in used or k["kind"] != d["kind"]:
                continue
            if k["t"] - early <= d["t"] <= k["t"] + window:
                match = i
                break
        if match is None:
            false.append(d)
        else:
            used.add(match)
    missed = [k for i, k in enumerate(truth) if i not in used]
    return len(used), false, missed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=str(REPO / "build" / "reelvane"))
    ap.add_argument("--manifest",
                    default=str(REPO / "build" / "bench-media" / "hud_clips" / "manifest.json"))
    ap.add_argument("--only", choices=["counter", "killfeed"])
    args = ap.parse_args()
    manifest = Path(args.manifest)
    clips = [c for c in json.loads(manifest.read_text())["clips"]
             if c.get("tool") and (not args.only or c["tool"] == args.only)]
    print("| clip | tool | true | found | false | precision | recall | detect | decode | ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    totals = {}
    for c in clips:
        path = str(manifest.parent / c["file"])
        _, decode = timed(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"])
        cmd = [args.binary, c["tool"] + "-kills", path]
        p, took = timed(cmd)
        found = detections(c["tool"], p.stdout)
        ok, false, missed = score(c["tool"], c["kills"], found)
        for d in false:
            print("  %s: false %s" % (c["name"], d), file=__import__("sys").stderr)
        for k in missed:
            print("  %s: missed %s" % (c["name"], k), file=__import__("sys").stderr)
        n = len(c["kills"])
        prec = ok / len(found) if found else 1.0
        rec = ok / n if n else 1.0
        print("| %s | %s | %d | %d | %d | %.3f | %.3f | %.1f s | %.1f s | %.2f |" % (
            c["name"], c["tool"], n, ok, len(false), prec, rec, took, decode, took / decode))
        t = totals.setdefault(c["tool"], [0, 0, 0, 0.0, 0.0])
        t[0] += n
        t[1] += ok
        t[2] += len(false)
        t[3] += took
        t[4] += decode
    for tool, (n, ok, false, took, decode) in totals.items():
        found = ok + false
        print("| all | %s | %d | %d | %d | %.3f | %.3f | %.1f s | %.1f s | %.2f |" % (
            tool, n, ok, false, ok / found if found else 1.0, ok / n if n else 1.0, took, decode,
            took / decode))


if __name__ == "__main__":
    main()
