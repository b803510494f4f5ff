#!/usr/bin/env python3
"""Cost and picture of hand-edited filter graphs, for measuring one lever at a time.

  graph_profile.py cpu SRC NAME=GRAPH ...       CPU s of each graph to the null muxer
  graph_profile.py psnr SRC GRAPH_A GRAPH_B [FIRST LAST]
                                                PSNR of B's frames against A's, both uncompressed

Graphs read [0:v] and end in [v], as `bench_look_graph --print DIR` prints them. `cpu` runs the
decoder and the graph on one thread each (REPEATS, default 2, keeps the least), so the figure is
the graph's work and not the scheduling; compare graphs measured in the same call, since the load
of a shared machine moves them all. `psnr` compares graph output to graph output inside one
ffmpeg run, so no lossy encode sits between them (two x264 encodes of the noisy fixture differ by
about 42 dB whatever the settings); FIRST and LAST (1-based frame numbers) also report a window,
such as the slow-motion frames.
"""
import math
import os
import re
import resource
import subprocess
import sys
import tempfile

FF = os.environ.get("FFPROF_FFMPEG", "ffmpeg")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def cpu(src, graphs):
    repeats = int(os.environ.get("REPEATS", "2"))
    for arg in graphs:
        name, graph = arg.split("=", 1)
        cmd = [FF, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-threads", "1",
               "-i", src, "-filter_complex_threads", "1", "-filter_complex", graph,
               "-map", "[v]", "-f", "null", "-"]
        runs = []
        for _ in range(repeats):
            t0 = children_cpu()
            subprocess.run(cmd, check=True)
            runs.append(children_cpu() - t0)
        load = open("/proc/loadavg").read().split()[0]
        print(f"{name:30s} {min(runs):7.2f} CPU s  (runs {', '.join(f'{r:.2f}' for r in runs)}; "
              f"load {load})", flush=True)


def relabel(graph, suffix, stream):
    graph = graph.replace("[0:v]", "[rvnsrc]")
    graph = re.sub(r"\[([A-Za-z_]\w*)\]", lambda m: f"[{m.group(1)}{suffix}]", graph)
    return graph.replace(f"[rvnsrc{suffix}]", stream)


def db(values):
    mse = sum(10 ** (-v / 10) for v in values) / len(values)
    return 99.0 if mse == 0 else 10 * math.log10(1 / mse)


def psnr(src, a, b, first=None, last=None):
    with tempfile.NamedTemporaryFile(suffix=".log") as stats:
        graph = (f"{relabel(a, '_a', '[0:v]')};{relabel(b, '_b', '[1:v]')};"
                 f"[v_a]format=yuv420p[pa];[v_b]format=yuv420p[pb];"
                 f"[pb][pa]psnr=stats_file={stats.name}[v]")
        subprocess.run([FF, "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", src,
                        "-i", src, "-filter_complex", graph, "-map", "[v]", "-f", "null", "-"],
                       check=True)
        values = []
        for line in open(stats.name):
            v = re.search(r"psnr_avg:(\S+)", line).group(1)
            values.append(99.0 if v == "inf" else float(v))
    print(f"all {len(values)} frames: {db(values):.2f} dB, least frame {min(values):.2f} dB")
    if first is not None:
        w = values[first - 1:last]
        print(f"frames {first}-{last}: {db(w):.2f} dB, least frame {min(w):.2f} dB")


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "cpu":
        cpu(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) in (5, 7) and sys.argv[1] == "psnr":
        window = (int(sys.argv[5]), int(sys.argv[6])) if len(sys.argv) == 7 else (None, None)
        psnr(sys.argv[2], sys.argv[3], sys.argv[4], *window)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
