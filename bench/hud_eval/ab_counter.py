#!/usr/bin/env python3
"""Two builds of the elimination-counter road, clip by clip in one run: what each finds (every
kill time and kind, compared) and what it costs beside a plain decode of the same clip.

    python3 bench/hud_eval/ab_counter.py --before OLD/reelvane --after build/reelvane
        [--manifest ...] [--detect] [--rounds N]

Without --detect each counter clip goes through `reelvane counter-kills` (its defaults); with
--detect the manifest's Fortnite clips without a popup (the counter clips and the distractor
clip) go through `reelvane detect --game fortnite --finish-policy separate --json`, where the
counter is the popup scan's fallback. Per clip and round: a plain decode (`ffmpeg -i CLIP -f null
-`), then the two builds, their order swapped every round so that neither always runs in the
other's wake. Wall time and CPU time (the process and its ffmpeg children, as the kernel counts
them for a waited-for child) are given as ratios to the decode of the same round; the summary
sums over clips and rounds. Any difference in what the two builds found is printed and makes the
exit status 1.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent.parent


def run(cmd):
    """(stdout, wall seconds, CPU seconds of the process and its waited-for children)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return out, wall, usage.ru_utime + usage.ru_stime


def found(out, detect):
    if detect:
        try:
            events = json.loads(out.splitlines()[0])["events"]
        except (IndexError, ValueError, KeyError):
            return ["FAILED: " + out[:200]]
        return ["%s %s %s %s" % (e.get("kill"), e.get("banner"), e.get("kind"), e.get("source"))
                for e in events]
    return re.findall(r"^  t=\s*[\d.]+s   \S+$", out, re.M)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", required=True)
    ap.add_argument("--after", default=str(REPO / "build" / "reelvane"))
    ap.add_argument("--manifest",
                    default=str(REPO / "build" / "bench-media" / "hud_clips" / "manifest.json"))
    ap.add_argument("--detect", action="store_true")
    ap.add_argument("--rounds", type=int, default=1)
    args = ap.parse_args()
    manifest = Path(args.manifest)
    clips = []
    for c in json.loads(manifest.read_text())["clips"]:
        if c.get("tool") == "counter" or (args.detect and "distractor" in c["name"]):
            clips.append(c)
    builds = {"before": args.before, "after": args.after}
    total = {k: [0.0, 0.0] for k in builds}
    decode_total = [0.0, 0.0]
    differ = False
    print("| clip | round | decode wall / CPU | before: wall, CPU (x decode) | after: wall, CPU "
          "(x decode) | found |")
    print("|---|---|---|---|---|---|")
    for c in clips:
        path = str(manifest.parent / c["file"])
        for r in range(args.rounds):
            _, dw, dc = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"])
            decode_total[0] += dw
            decode_total[1] += dc
            seen = {}
            cost = {}
            order = ["before", "after"]
            if (clips.index(c) + r) % 2:
                order.reverse()
            for k in order:
                if args.detect:
                    cmd = [builds[k], "detect", path, "--game", "fortnite", "--finish-policy",
                           "separate", "--json"]
                else:
                    cmd = [builds[k], "counter-kills", path]
                out, w, cpu = run(cmd)
                seen[k] = found(out, args.detect)
                cost[k] = (w, cpu)
                total[k][0] += w
                total[k][1] += cpu
            same = seen["before"] == seen["after"]
            differ |= not same
            print("| %s | %d | %.1f / %.1f s | %.1f s, %.1f s (%.2f, %.2f) | %.1f s, %.1f s "
                  "(%.2f, %.2f) | %s |" % (
                      c["name"], r + 1, dw, dc,
                      cost["before"][0], cost["before"][1], cost["before"][0] / dw,
                      cost["before"][1] / dc,
                      cost["after"][0], cost["after"][1], cost["after"][0] / dw,
                      cost["after"][1] / dc,
                      "%d, identical" % len(seen["after"]) if same else
                      "DIFFER: %s vs %s" % (seen["before"], seen["after"])), flush=True)
    print("| **all** | | %.1f / %.1f s | %.1f s, %.1f s (**%.2f**, **%.2f**) | %.1f s, %.1f s "
          "(**%.2f**, **%.2f**) | %s |" % (
              decode_total[0], decode_total[1],
              total["before"][0], total["before"][1], total["before"][0] / decode_total[0],
              total["before"][1] / decode_total[1],
              total["after"][0], total["after"][1], total["after"][0] / decode_total[0],
              total["after"][1] / decode_total[1], "DIFFER" if differ else "identical"))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
