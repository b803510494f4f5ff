#!/usr/bin/env python3
"""The beat benchmark's own song set: grooves and arrangements the tests never see.

    python3 bench/beats_eval.py [--validation] [--out DIR] [--only NAME...] [--list] [--force]

Every song is one description (tempo, swing, a bar grid, tracks with per-bar patterns, sections)
rendered in one of two ways: "midi" writes a Standard MIDI File and renders it with fluidsynth
and the General MIDI soundfont (real drum kit, bass, keys, guitar and string samples, with the
synthesiser's reverb and chorus), "synth" plays the same patterns with the small drum and
saw-wave voices of the test fixtures. Both are humanised (timing jitter of a few milliseconds,
velocity variation, ghost notes) and mastered loud through a limiter, as released music is.

Ground truth (<name>.json beside the audio): the notated tempo and the quarter-note beat times
of the whole song, intro included. Songs are written to DIR (default build/bench-media/beats-eval)
with an index.json; a song whose description has not changed is not rendered again.

--validation renders the validation set instead (default DIR build/bench-media/beats-eval-validation):
every song of the set at VALIDATION_TEMPO times its tempo with another seed, so other jitter,
velocities and ghost notes. A setting chosen on the held-out set is confirmed there.
"""

import argparse
import hashlib
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
sys.path.insert(0, str(REPO / "tests" / "fixtures"))
import synth  # noqa: E402

VERSION = 1
SOUNDFONT = Path("/usr/share/sounds/sf2/FluidR3_GM.sf2")
RATE = 44100
TPQ = 480  # MIDI ticks per quarter note
LEAD_IN_S = 0.4  # silence before the first beat
TARGET_LUFS = -10.0

# General MIDI drum notes.
KICK, RIM, SNARE, CLAP, CHH, PHH, OHH, CRASH, RIDE, TOM_LO, TOM_HI = (
    36, 37, 38, 39, 42, 44, 46, 49, 51, 45, 50)

# Chord roots per bar (semitones from the key), cycled.
PROGRESSIONS = {
    "minor": (0, -4, 3, -2),
    "major": (0, 5, -3, 7),
    "blues": (0, 0, 5, 0, 7, 5, 0, 7),
    "vamp": (0, 0, 5, 5),
}


def hits(steps, vel, every=None):
    """[(step, velocity)] for a list of steps, or every `every` steps of a 16-step bar."""
    if every:
        steps = range(0, 16, every)
    return [(s, vel) for s in steps]


def accented(steps, strong, weak, accent_every):
    return [(s, strong if s % accent_every == 0 else weak) for s in steps]


# ---- the songs -----------------------------------------------------------------------
#
# A pattern is one bar: drums {note: [(step, velocity)]}; pitched tracks [(step, length in
# steps, velocity, degree)] where the degree is semitones above the bar's chord root (a chord
# track plays a triad on it). Steps are 16ths (grid 16) or eighth-note triplets (grid 12).

def funk(bpm):
    return {
        "grid": 16, "swing16": 0.5, "key": 40, "progression": "vamp",
        "drums": {KICK: hits([0, 7, 10], 105), SNARE: [(4, 110), (12, 112), (9, 38), (14, 34)],
                  CHH: accented(range(16), 92, 58, 2), OHH: [(15, 70)]},
        "bass": {"program": 36, "notes": [(0, 2, 110, 0), (3, 1, 90, 12), (6, 1, 95, 0),
                                          (8, 2, 100, 7), (10, 1, 90, 10), (11, 1, 85, 12),
                                          (14, 2, 95, 0)]},
        "chords": {"program": 7, "notes": [(2, 1, 80, 0), (6, 1, 74, 0), (10, 1, 80, 0),
                                           (14, 1, 72, 0)]},
        "lead": {"program": 61, "notes": [(0, 3, 95, 12), (8, 2, 90, 15)], "every": 4},
        "intro": ["drums"],
    }


SONGS = [
    # -- drum-machine grooves played with the fixtures' synthetic voices --
    {"name": "synth_eighths_123", "render": "synth", "bpm": 123, "format": "wav", "seed": 1,
     "grid": 16, "swing8": 0.5, "key": 45, "progression": "minor",
     "drums": {KICK: hits([0, 8, 10], 110), SNARE: hits([4, 12], 100),
               CHH: accented(range(0, 16, 2), 100, 80, 4)},
     "bass": {"notes": [(0, 3, 100, 0), (8, 3, 90, 0), (10, 2, 80, 0)]},
     "chords": {"notes": [(0, 16, 60, 0)]}, "intro": ["chords", "hats"]},
    {"name": "synth_swing_96", "render": "synth", "bpm": 96, "format": "mp3", "seed": 2,
     "grid": 16, "swing8": 0.66, "key": 43, "progression": "blues",
     "drums": {KICK: hits([0, 6, 8], 110), SNARE: hits([4, 12], 105),
               CHH: accented(range(0, 16, 2), 95, 85, 4)},
     "bass": {"notes": [(0, 4, 100, 0), (4, 4, 90, 4), (8, 4, 95, 7), (12, 4, 90, 9)]},
     "chords": {"notes": [(6, 2, 60, 0), (14, 2, 60, 0)]}, "intro": ["drums"]},
    {"name": "synth_syncbass_151", "render": "synth", "bpm": 151, "format": "wav", "seed": 3,
     "grid": 16, "swing8": 0.5, "key": 38, "progression": "minor",
     "drums": {KICK: hits([0, 8], 110), SNARE: hits([4, 12], 105),
               CHH: accented(range(0, 16, 2), 90, 85, 4)},
     "bass": {"notes": [(0, 2, 110, 0), (3, 2, 100, 0), (6, 2, 105, 12), (10, 2, 100, 0),
                        (14, 2, 105, 7)]},
     "chords": {"notes": [(0, 16, 55, 0)]}, "intro": ["chords"]},
    {"name": "synth_sixteenths_100", "render": "synth", "bpm": 100, "format": "wav", "seed": 4,
     "grid": 16, "swing16": 0.5, "key": 41, "progression": "major",
     "drums": {KICK: hits([0, 7, 10], 110), SNARE: hits([4, 12], 100),
               CHH: accented(range(16), 100, 75, 2)},
     "bass": {"notes": [(0, 4, 100, 0), (7, 3, 90, 0), (10, 4, 95, 7)]},
     "chords": {"notes": [(0, 8, 55, 0), (8, 8, 55, 0)]}, "intro": ["hats"]},
    {"name": "synth_halftime_140", "render": "synth", "bpm": 140, "format": "mp3", "seed": 5,
     "grid": 16, "swing8": 0.5, "key": 42, "progression": "minor",
     "drums": {KICK: hits([0, 10], 115), SNARE: hits([8], 110),
               CHH: accented(range(0, 16, 2), 90, 70, 4)},
     "bass": {"notes": [(0, 3, 100, 0), (4, 3, 95, 0), (8, 3, 100, 0), (12, 3, 95, 0)]},
     "chords": {"notes": [(0, 4, 60, 0), (4, 4, 50, 0), (8, 4, 60, 0), (12, 4, 50, 0)]},
     "intro": ["chords"]},
    {"name": "synth_ballad_72", "render": "synth", "bpm": 72, "format": "wav", "seed": 6,
     "grid": 16, "swing16": 0.5, "key": 44, "progression": "major",
     "drums": {KICK: hits([0, 10], 105), SNARE: hits([4, 12], 100),
               CHH: accented(range(0, 16, 2), 80, 60, 4)},
     "bass": {"notes": [(0, 8, 95, 0), (10, 6, 85, 0)]},
     "chords": {"notes": [(0, 8, 60, 0), (8, 8, 55, 0)]}, "intro": ["chords"]},
    {"name": "synth_breakbeat_174", "render": "synth", "bpm": 174, "format": "wav", "seed": 7,
     "grid": 16, "swing8": 0.5, "key": 38, "progression": "minor",
     "drums": {KICK: hits([0, 10], 115), SNARE: hits([4, 12], 110),
               CHH: accented(range(0, 16, 2), 85, 70, 4)},
     "bass": {"notes": [(0, 6, 110, 0), (10, 6, 100, 0)]},
     "chords": {"notes": [(0, 16, 50, 0)]}, "intro": ["drums"]},

    # -- General MIDI arrangements rendered with fluidsynth --
    dict(funk(108), name="gm_funk_108", render="midi", bpm=108, format="wav", seed=11),
    {"name": "gm_rock_123", "render": "midi", "bpm": 123, "format": "mp3", "seed": 12,
     "grid": 16, "swing8": 0.5, "key": 40, "progression": "major",
     "drums": {KICK: hits([0, 8, 10], 110), SNARE: hits([4, 12], 112),
               CHH: accented(range(0, 16, 2), 95, 70, 4)},
     "bass": {"program": 34, "notes": [(s, 2, 95, 0) for s in range(0, 16, 2)]},
     "chords": {"program": 30, "power": True,
                "notes": [(s, 2, 90, 0) for s in range(0, 16, 2)]},
     "intro": ["chords"]},
    {"name": "gm_house_124", "render": "midi", "bpm": 124, "format": "wav", "seed": 13,
     "grid": 16, "swing16": 0.5, "key": 45, "progression": "minor",
     "drums": {KICK: hits([0, 4, 8, 12], 115), CLAP: hits([4, 12], 95),
               CHH: accented(range(16), 60, 45, 2), OHH: hits([2, 6, 10, 14], 85)},
     "bass": {"program": 38, "notes": [(2, 2, 105, 0), (6, 2, 100, 0), (10, 2, 105, 0),
                                       (14, 2, 100, 12)]},
     "chords": {"program": 89, "notes": [(0, 16, 70, 0)]},
     "intro": ["drums"]},
    {"name": "gm_hiphop_90", "render": "midi", "bpm": 90, "format": "mp3", "seed": 14,
     "grid": 16, "swing16": 0.6, "key": 41, "progression": "minor",
     "drums": {KICK: hits([0, 3, 8, 10], 112), SNARE: [(4, 110), (12, 110), (15, 40)],
               CHH: accented(range(16), 90, 60, 2)},
     "bass": {"program": 33, "notes": [(0, 3, 105, 0), (3, 2, 90, 0), (8, 2, 100, 0),
                                       (10, 4, 95, 3)]},
     "chords": {"program": 4, "notes": [(0, 8, 70, 0), (8, 6, 65, 0)]},
     "intro": ["chords"]},
    {"name": "gm_ballad_74", "render": "midi", "bpm": 74, "format": "wav", "seed": 15,
     "grid": 16, "swing16": 0.5, "key": 43, "progression": "major",
     "drums": {KICK: hits([0, 10], 95), RIM: hits([4, 12], 90),
               CHH: accented(range(0, 16, 2), 70, 50, 4)},
     "bass": {"program": 33, "notes": [(0, 8, 95, 0), (8, 8, 85, 7)]},
     "chords": {"program": 0, "notes": [(0, 4, 75, 0), (4, 4, 65, 0), (8, 4, 72, 0),
                                        (12, 4, 65, 0)]},
     "pad": {"program": 48, "notes": [(0, 16, 60, 0)]},
     "intro": ["chords", "pad"]},
    {"name": "gm_halftime_150", "render": "midi", "bpm": 150, "format": "wav", "seed": 16,
     "grid": 16, "swing8": 0.5, "key": 38, "progression": "minor",
     "drums": {KICK: hits([0, 6], 115), SNARE: hits([8], 115),
               RIDE: accented(range(0, 16, 2), 90, 70, 4)},
     "bass": {"program": 34, "notes": [(s, 4, 100, 0) for s in range(0, 16, 4)]},
     "chords": {"program": 29, "power": True,
                "notes": [(s, 3, 95, 0) for s in range(0, 16, 4)]},
     "intro": ["chords"]},
    {"name": "gm_disco_118", "render": "midi", "bpm": 118, "format": "mp3", "seed": 17,
     "grid": 16, "swing16": 0.5, "key": 45, "progression": "minor",
     "drums": {KICK: hits([0, 4, 8, 12], 110), SNARE: hits([4, 12], 100),
               CHH: accented(range(16), 80, 55, 2), OHH: hits([2, 6, 10, 14], 80)},
     "bass": {"program": 33, "notes": [(s, 2, 100 if s % 4 == 0 else 90, 0 if s % 4 == 0 else 12)
                                       for s in range(0, 16, 2)]},
     "chords": {"program": 48, "notes": [(0, 16, 65, 0)]},
     "lead": {"program": 61, "notes": [(6, 2, 95, 12), (14, 2, 95, 12)], "every": 2},
     "intro": ["drums", "bass"]},
    {"name": "gm_dembow_96", "render": "midi", "bpm": 96, "format": "wav", "seed": 18,
     "grid": 16, "swing16": 0.5, "key": 41, "progression": "minor",
     "drums": {KICK: hits([0, 4, 8, 12], 112), SNARE: hits([3, 6, 11, 14], 100),
               CHH: accented(range(0, 16, 2), 75, 60, 4)},
     "bass": {"program": 38, "notes": [(0, 3, 105, 0), (4, 3, 95, 0), (8, 3, 105, 0),
                                       (12, 3, 95, 0)]},
     "chords": {"program": 80, "notes": [(3, 1, 70, 12), (6, 2, 70, 12), (11, 1, 70, 12),
                                         (14, 2, 70, 12)]},
     "intro": ["chords"]},
    {"name": "gm_shuffle_100", "render": "midi", "bpm": 100, "format": "wav", "seed": 19,
     "grid": 12, "key": 43, "progression": "blues",
     "drums": {KICK: [(0, 105), (6, 100)], SNARE: [(3, 105), (9, 108), (8, 35)],
               RIDE: [(s, 88 if s % 3 == 0 else 70) for s in range(12) if s % 3 != 1]},
     "bass": {"program": 32, "notes": [(0, 2, 100, 0), (3, 2, 90, 4), (6, 2, 95, 7),
                                       (9, 2, 90, 9)]},
     "chords": {"program": 17, "notes": [(2, 1, 70, 0), (5, 1, 70, 0), (8, 1, 70, 0),
                                         (11, 1, 70, 0)]},
     "intro": ["drums"]},
    {"name": "gm_punk_175", "render": "midi", "bpm": 175, "format": "mp3", "seed": 20,
     "grid": 16, "swing8": 0.5, "key": 40, "progression": "major",
     "drums": {KICK: hits([0, 8], 115), SNARE: hits([4, 12], 115),
               CHH: accented(range(0, 16, 4), 90, 90, 4)},
     "bass": {"program": 34, "notes": [(s, 2, 100, 0) for s in range(0, 16, 2)]},
     "chords": {"program": 30, "power": True,
                "notes": [(s, 2, 95, 0) for s in range(0, 16, 2)]},
     "intro": ["chords"]},
    {"name": "gm_rnb_70", "render": "midi", "bpm": 70, "format": "wav", "seed": 21,
     "grid": 16, "swing16": 0.55, "key": 44, "progression": "major",
     "drums": {KICK: hits([0, 7, 10], 105), SNARE: hits([4, 12], 105),
               CHH: accented(range(16), 80, 55, 2)},
     "bass": {"program": 38, "notes": [(0, 6, 100, 0), (7, 2, 90, 0), (10, 6, 95, 5)]},
     "chords": {"program": 4, "notes": [(0, 8, 70, 0), (8, 8, 65, 0)]},
     "intro": ["chords"]},
    dict(funk(132), name="gm_funk_132", render="midi", bpm=132, format="wav", seed=22),
]


# ---- arranging ----------------------------------------------------------------------------

VALIDATION_TEMPO = 0.92
VALIDATION_SEED = 100


def validation_songs():
    """Every song re-rendered at VALIDATION_TEMPO x its tempo with another seed, named after
    its new tempo."""
    out = []
    for s in SONGS:
        bpm = round(s["bpm"] * VALIDATION_TEMPO)
        base = s["name"].rsplit("_", 1)[0]
        out.append(dict(s, name="%s_%d" % (base, bpm), bpm=bpm, seed=s["seed"] + VALIDATION_SEED))
    return out


def bar_count(bpm):
    """About 32 s of music, at least 10 bars."""
    return max(10, round(32.0 / (4 * 60.0 / bpm)))


def sections(n_bars):
    """Intro (2 bars, reduced), groove A, a one-bar break (no drums), groove B."""
    a_end = 2 + (n_bars - 3) // 2
    out = []
    for b in range(n_bars):
        if b < 2:
            out.append("intro")
        elif b == a_end:
            out.append("break")
        else:
            out.append("groove")
    return out


def step_time(song, bar, step):
    """Seconds from the first beat to a step, with swing applied."""
    beat = 60.0 / song["bpm"]
    grid = song["grid"]
    steps_per_beat = grid // 4
    t = (bar * grid + step) / steps_per_beat * beat
    if grid == 16:
        s8 = song.get("swing8", 0.5)
        s16 = song.get("swing16", 0.5)
        if s8 != 0.5 and step % 4 == 2:
            t += (s8 - 0.5) * beat
        if s16 != 0.5 and step % 2 == 1:
            t += (s16 - 0.5) * beat / 2
    return t


def events(song):
    """Every note of the song: (time s from the first beat, track, pitch, velocity, length s)."""
    rng = random.Random(song["seed"])
    beat = 60.0 / song["bpm"]
    step_s = beat / (song["grid"] // 4)
    prog = PROGRESSIONS[song["progression"]]
    n_bars = bar_count(song["bpm"])
    plan = sections(n_bars)
    out = []

    def jitter(sd):
        return max(-3 * sd, min(3 * sd, rng.gauss(0.0, sd)))

    def vel(v):
        return max(1, min(127, int(round(v + rng.gauss(0.0, 6.0)))))

    for bar, part in enumerate(plan):
        root = song["key"] + prog[bar % len(prog)]
        intro = song.get("intro", [])
        playing = {"drums", "hats", "bass", "chords", "pad", "lead"} if part == "groove" else (
            set(intro) if part == "intro" else {"chords", "pad"})
        if "drums" in playing or "hats" in playing:
            for note, pattern in song["drums"].items():
                is_hat = note in (CHH, PHH, OHH, RIDE)
                if "drums" not in playing and not is_hat:
                    continue
                for step, v in pattern:
                    out.append((step_time(song, bar, step) + jitter(0.004), "drums", note, vel(v),
                                0.1))
        if part == "groove" and (bar == 2 or plan[bar - 1] == "break"):
            out.append((step_time(song, bar, 0), "drums", CRASH, 110, 1.0))
        if part == "groove" and bar + 1 < n_bars and plan[bar + 1] == "break":
            # A tom fill in the last beat before the break.
            g = song["grid"]
            for k, step in enumerate(range(g - g // 4, g)):
                out.append((step_time(song, bar, step) + jitter(0.004), "drums",
                            TOM_HI if k < 2 else TOM_LO, vel(95), 0.2))
        for track in ("bass", "chords", "pad", "lead"):
            spec = song.get(track)
            if not spec or track not in playing:
                continue
            if "every" in spec and bar % spec["every"] != spec["every"] - 1:
                continue
            for step, length, v, degree in spec["notes"]:
                t = step_time(song, bar, step) + jitter(0.006)
                dur = max(0.05, length * step_s * 0.92)
                if track == "bass":
                    pitches = [root - 12 + degree]
                elif track == "lead":
                    pitches = [root + 12 + degree]
                elif spec.get("power"):
                    pitches = [root + degree, root + degree + 7, root + degree + 12]
                else:
                    third = 3 if song["progression"] == "minor" else 4
                    pitches = [root + 12 + degree, root + 12 + degree + third,
                               root + 12 + degree + 7]
                for p in pitches:
                    out.append((t, track, p, vel(v), dur))
    total_beats = n_bars * 4
    return sorted(out, key=lambda e: e[0]), total_beats


# ---- MIDI rendering -----------------------------------------------------------------------

CHANNELS = {"drums": 9, "bass": 0, "chords": 1, "pad": 2, "lead": 3}


def varlen(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def write_midi(song, notes, path):
    """A format-0 Standard MIDI File: tempo, programs, then every note on and off."""
    bpm = song["bpm"]
    ticks_per_s = TPQ * bpm / 60.0
    msgs = []  # (tick, order, bytes)
    msgs.append((0, 0, b"\xff\x51\x03" + struct.pack(">I", int(round(60e6 / bpm)))[1:]))
    for track, ch in CHANNELS.items():
        spec = song.get(track)
        if track != "drums" and spec:
            msgs.append((0, 1, bytes([0xC0 | ch, spec.get("program", 0)])))
            msgs.append((0, 1, bytes([0xB0 | ch, 7, 100])))
    for t, track, pitch, velocity, length in notes:
        ch = CHANNELS[track]
        on = max(0, int(round((t + LEAD_IN_S) * ticks_per_s)))
        off = on + max(1, int(round(length * ticks_per_s)))
        msgs.append((on, 3, bytes([0x90 | ch, pitch, velocity])))
        msgs.append((off, 2, bytes([0x80 | ch, pitch, 0])))
    msgs.sort(key=lambda m: (m[0], m[1]))
    body = b""
    last = 0
    for tick, _, data in msgs:
        body += varlen(tick - last) + data
        last = tick
    body += varlen(int(2.0 * ticks_per_s)) + b"\xff\x2f\x00"
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, TPQ)
    path.write_bytes(header + b"MTrk" + struct.pack(">I", len(body)) + body)


def render_midi(song, notes, work):
    mid = work / "song.mid"
    write_midi(song, notes, mid)
    raw = work / "raw.wav"
    subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", str(RATE), "-F", str(raw),
                    str(SOUNDFONT), str(mid)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return raw


# ---- synthetic rendering ------------------------------------------------------------------

def render_synth(song, notes, work):
    rng = synth.rng_for(song["seed"])
    voices = {
        KICK: (synth.kick(RATE), 1.0, 0.0),
        SNARE: (synth.snare(RATE, rng), 0.6, 0.1),
        CLAP: (synth.snare(RATE, rng, 0.15), 0.5, 0.1),
        RIM: (synth.hat(RATE, rng, 0.03), 0.4, 0.0),
        CHH: (synth.hat(RATE, rng), 0.3, 0.5),
        PHH: (synth.hat(RATE, rng), 0.2, 0.5),
        OHH: (synth.hat(RATE, rng, 0.3), 0.25, 0.5),
        RIDE: (synth.hat(RATE, rng, 0.4), 0.2, -0.4),
        CRASH: (synth.crash(RATE, rng), 0.35, 0.0),
        TOM_LO: (synth.kick(RATE, 0.3, 160.0, 90.0), 0.6, -0.3),
        TOM_HI: (synth.kick(RATE, 0.3, 240.0, 140.0), 0.6, 0.3),
    }
    end = max(t + length for t, _, _, _, length in notes) + LEAD_IN_S + 1.5
    n = int(end * RATE)
    left, right = synth.silence(n), synth.silence(n)
    cache = {}
    for t, track, pitch, velocity, length in notes:
        pos = int(round((t + LEAD_IN_S) * RATE))
        g = (velocity / 127.0) ** 2
        if track == "drums":
            sample, gain, pan = voices[pitch]
        else:
            key = (track, pitch, round(length, 3))
            if key not in cache:
                hz = synth.midi_hz(pitch)
                if track == "bass":
                    cache[key] = synth.saw_note(RATE, hz, length, decay=1.5, cutoff=600.0)
                else:
                    cache[key] = synth.saw_note(RATE, hz, length, decay=0.8, cutoff=1800.0)
            sample = cache[key]
            gain, pan = {"bass": (0.8, 0.0), "chords": (0.15, -0.2), "pad": (0.12, 0.2),
                         "lead": (0.2, 0.3)}[track]
        synth.add_into(left, sample, pos, g * gain * (1.0 - max(0.0, pan)))
        synth.add_into(right, sample, pos, g * gain * (1.0 + min(0.0, pan)))
    peak = max(max(abs(x) for x in left), max(abs(x) for x in right)) or 1.0
    raw = work / "raw.wav"
    synth.write_wav(raw, [x * 0.5 / peak for x in left], [x * 0.5 / peak for x in right], RATE)
    return raw


# ---- mastering and output -----------------------------------------------------------------

def integrated_lufs(path):
    err = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", str(path), "-af",
                          "ebur128", "-f", "null", "-"], stderr=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, check=True).stderr.decode()
    summary = err[err.rfind("Summary:"):]
    for line in summary.splitlines():
        line = line.strip()
        if line.startswith("I:"):
            return float(line.split()[1])
    raise RuntimeError("no loudness for %s" % path)


def master(raw, song, out):
    """Gain to about -10 LUFS into a brick-wall limiter, as a loud release is mastered."""
    gain = TARGET_LUFS + 1.5 - integrated_lufs(raw)
    chain = "volume=%.2fdB,alimiter=limit=0.89:attack=4:release=60:level=false" % gain
    codec = ["-c:a", "libmp3lame", "-b:a", "192k"] if song["format"] == "mp3" else \
        ["-c:a", "pcm_s16le"]
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y", "-i", str(raw),
                    "-af", chain] + codec + ["-fflags", "+bitexact", "-map_metadata", "-1",
                                             str(out)], check=True)


def recipe_hash(song):
    blob = json.dumps({"song": song, "version": VERSION}, sort_keys=True, default=str)
    return hashlib.sha256(blob.encode()).hexdigest()[:16]


def build(song, out_dir):
    file = "%s.%s" % (song["name"], song["format"])
    truth_path = out_dir / (song["name"] + ".json")
    key = recipe_hash(song)
    if truth_path.is_file() and (out_dir / file).is_file():
        try:
            if json.loads(truth_path.read_text()).get("recipe") == key:
                return json.loads(truth_path.read_text())
        except ValueError:
            pass
    notes, total_beats = events(song)
    work = Path(tempfile.mkdtemp(prefix="beats-eval-", dir=out_dir))
    try:
        raw = (render_midi if song["render"] == "midi" else render_synth)(song, notes, work)
        master(raw, song, work / file)
        os.replace(work / file, out_dir / file)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    beat = 60.0 / song["bpm"]
    truth = {
        "name": song["name"], "file": file, "recipe": key, "render": song["render"],
        "tempo_bpm": song["bpm"], "beat_period_s": beat,
        "beats": [round(LEAD_IN_S + i * beat, 6) for i in range(total_beats)],
        "swing": song.get("swing8", song.get("swing16", 0.5)), "grid": song["grid"],
        "lufs": integrated_lufs(out_dir / file),
    }
    truth_path.write_text(json.dumps(truth, indent=1))
    return truth


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--validation", action="store_true",
                    help="the set re-rendered at %.2fx tempo with other seeds" % VALIDATION_TEMPO)
    ap.add_argument("--out")
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--force", action="store_true")
    args = ap.parse_args()
    base = REPO / "build" / "bench-media"
    if not args.out:
        args.out = str(base / ("beats-eval-validation" if args.validation else "beats-eval"))
    pool = validation_songs() if args.validation else SONGS
    songs = [s for s in pool if not args.only or s["name"] in args.only]
    if args.list:
        for s in songs:
            print("%-24s %3d BPM  %s" % (s["name"], s["bpm"], s["render"]))
        return 0
    if any(s["render"] == "midi" for s in songs) and (
            not SOUNDFONT.is_file() or not shutil.which("fluidsynth")):
        print("fluidsynth and %s are needed (scripts/bootstrap installs them)" % SOUNDFONT,
              file=sys.stderr)
        return 1
    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    index = {}
    for s in songs:
        if args.force:
            (out_dir / (s["name"] + ".json")).unlink(missing_ok=True)
        truth = build(s, out_dir)
        index[s["name"]] = {"file": str(out_dir / truth["file"]),
                            "truth": str(out_dir / (s["name"] + ".json"))}
        print("%-24s %3d BPM  %.1f LUFS" % (s["name"], s["bpm"], truth["lufs"]), flush=True)
    if not args.only:
        (out_dir / "index.json").write_text(json.dumps(index, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
