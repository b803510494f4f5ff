#!/usr/bin/env python3
"""Precision, recall and cost of `reelvane counter-kills` and `reelvane killfeed-kills` on the
evaluation clips of generate.py (fonts, resolutions and scenes the tests never use), and of
`reelvane detect`, the per-game dispatch, on every clip.

    python3 bench/hud_eval/generate.py clips     # once: build/bench-media/hud_clips
    python3 bench/hud_eval/score.py [--binary build/reelvane] [--manifest ...]
    python3 bench/hud_eval/score.py --manifest build/bench-media/hud_clips_fresh/manifest.json
    python3 bench/hud_eval/score.py --detect [--manifest ...]

With --detect every clip goes through `reelvane detect --json` as a user's clip would: popup and
counter clips as Fortnite (the popup detector, and the counter when the popup is blind), killfeed
clips as Valorant. The separate finish policy keeps an elimination that follows a knock as an
event of its own, so each kill the player made is one event. An event is judged by the detector
that made it (its `source`): a popup event is true when first seen within 1 s after a true popup
(as bench_popup_eval), a counter or killfeed event as below at that detector's rate in the
dispatch. Totals are per game.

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
import sys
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


# Reads a second: both tools' defaults, and the scans' defaults inside `reelvane detect`.
TOOL_RATE = {"counter": 1.0, "killfeed": 1.0}
DETECT_RATE = {"counter": 1.0, "killfeed": 0.5}
DETECT_SOURCE = {"fortnite_visual_hud_ocr": "popup", "fortnite_elim_counter_ocr": "counter",
                 "valorant_killfeed_ocr": "killfeed"}


def matches(tool, rate, k, d):
    if tool == "popup":
        # The popup is read every 0.4 s from decoded frames: no early reads, first sight in 1 s.
        return k["t"] - 0.05 <= d["t"] <= k["t"] + 1.0
    if k["kind"] != d["kind"]:
        return False
    # ffmpeg's fps filter shows at sample i the frame nearest to time i / rate, which may lie up
    # to half an interval later: a detection may carry a time up to that much before the event.
    early = 0.5 / rate + 0.05
    window = (3 if tool == "counter" else 1) / rate + 0.05
    return k["t"] - early <= d["t"] <= k["t"] + window


def score(tool, truth, found, rates=TOOL_RATE):
    """Each detection is judged by the detector that made it (its "tool", else `tool`)."""
    used, false = set(), []
    for d in found:
        match = None
        d_tool = d.get("tool", tool)
        for i, k in enumerate(truth):
            if i in used:
                continue
            if matches(d_tool, rates.get(d_tool, 1.0), k, d):
                match = i
                break
        if match is None:
            false.append(d)
        else:
            used.add(match)
    missed = [k for i, k in enumerate(truth) if i not in used]
    return len(used), false, missed


def detect_events(out):
    """The events of `reelvane detect --json`, each with the detector that made it."""
    found = []
    for e in json.loads(out)["events"]:
        tool = DETECT_SOURCE.get(e.get("source"), "popup")
        kind = e["kind"]
        if tool == "killfeed":
            kind = "kill"
        found.append(dict(t=e["banner"], kind=kind, tool=tool, raw=e.get("raw", "")))
    return found


def main_detect(args, clips, manifest):
    print("| clip | game | true | found | false | precision | recall | detect | decode | ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    totals = {}
    for c in clips:
        game = "valorant" if c.get("tool") == "killfeed" else "fortnite"
        path = str(manifest.parent / c["file"])
        _, decode = timed(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"])
        cmd = [args.binary, "detect", path, "--game", game, "--finish-policy", "separate",
               "--json"]
        p, took = timed(cmd)
        if p.returncode != 0:
            print("  %s: detect failed: %s" % (c["name"], p.stderr.strip()[-400:]),
                  file=sys.stderr)
            found = []
        else:
            found = detect_events(p.stdout)
        truth = c["kills"]
        ok, false, missed = score(None, truth, found, DETECT_RATE)
        for d in false:
            print("  %s: false %s" % (c["name"], d), file=sys.stderr)
        for k in missed:
            print("  %s: missed %s" % (c["name"], k), file=sys.stderr)
        n = len(truth)
        prec = ok / len(found) if found else 1.0
        rec = ok / n if n else 1.0
        print("| %s | %s | %d | %d | %d | %.3f | %.3f | %.1f s | %.1f s | %.2f |" % (
            c["name"], game, n, ok, len(false), prec, rec, took, decode, took / decode),
            flush=True)
        t = totals.setdefault(game, [0, 0, 0, 0.0, 0.0])
        t[0] += n
        t[1] += ok
        t[2] += len(false)
        t[3] += took
        t[4] += decode
    all_t = [sum(v[i] for v in totals.values()) for i in range(5)]
    for game, (n, ok, false, took, decode) in list(totals.items()) + [("all", all_t)]:
        found = ok + false
        print("| all | %s | %d | %d | %d | %.3f | %.3f | %.1f s | %.1f s | %.2f |" % (
            game, n, ok, false, ok / found if found else 1.0, ok / n if n else 1.0, took, decode,
            took / decode))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", default=str(REPO / "build" / "reelvane"))
    ap.add_argument("--manifest",
                    default=str(REPO / "build" / "bench-media" / "hud_clips" / "manifest.json"))
    ap.add_argument("--only", choices=["counter", "killfeed"])
    ap.add_argument("--detect", action="store_true",
                    help="score `reelvane detect` (the per-game dispatch) on every clip")
    ap.add_argument("--clips", help="comma-separated clip names to run (default: all)")
    args = ap.parse_args()
    manifest = Path(args.manifest)
    if args.detect:
        clips = [c for c in json.loads(manifest.read_text())["clips"]
                 if not args.clips or c["name"] in args.clips.split(",")]
        main_detect(args, clips, manifest)
        return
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
            print("  %s: false %s" % (c["name"], d), file=sys.stderr)
        for k in missed:
            print("  %s: missed %s" % (c["name"], k), file=sys.stderr)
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
