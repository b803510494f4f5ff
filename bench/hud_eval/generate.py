#!/usr/bin/env python3
"""Evaluation media for the HUD readers: a set the tests never use.

The test fixtures draw the HUD with Anton, Bebas Neue and Montserrat at 1080p over one kind of
background. This set draws with other fonts (Luckiest Guy, Oswald, Teko, Russo One, Barlow
Condensed, DejaVu, and Jura for one counter clip), at 720p, 1080p and 1440p scale, with and
without outlines, opaque and semi-transparent, over dark moving texture and over bright sky-like
gradients, and adds distractors. It is deterministic (seeded) and cached under
<build>/bench-media/.

    python3 bench/hud_eval/generate.py crops [--out DIR]   # single HUD crops for the OCR bench
    python3 bench/hud_eval/generate.py clips [--out DIR]   # whole clips: popup, counter, killfeed
    python3 bench/hud_eval/generate.py clips --set fresh   # the held-out clips (hud_clips_fresh)
    python3 bench/hud_eval/generate.py scout [--out DIR]   # 4 s clips for the clip scout's readers

The crops are the images the detectors really read: the popup region (with the stack
allowance), the centre banner region, the counter column enlarged five times and the killfeed
crop enlarged twice, each at its size for the clip's resolution.

The clips come in two sets. "tuned" (hud_clips) is the set the detectors' rules were measured on
round after round. "fresh" (hud_clips_fresh) is held out: other seeds, other XP values, names,
distractor texts, scene colours and popup places, and fonts the tuned set never shows (Bangers,
Rajdhani, Liberation Sans). It is for reporting only; a rule is never changed to suit one of its
clips. manifest.json lists every
crop with the words it shows ("expect"), each word either "exact" (numbers, read exactly) or
"fuzzy" (words, matched as the detectors match them).
"""

import argparse
import json
import random
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(REPO / "tests" / "fixtures"))

import media  # noqa: E402  (ffmpeg plumbing shared with the test-media generator)

VERSION = 1

FONTS = {
    # key: (file in assets/fonts or a system path, HUD style it stands for)
    "luckiest": "assets/fonts/LuckiestGuy-Regular.ttf",
    "oswald": "assets/fonts/Oswald-Bold.ttf",
    "teko": "assets/fonts/Teko-SemiBold.ttf",
    "russo": "assets/fonts/RussoOne-Regular.ttf",
    "barlow": "assets/fonts/BarlowCondensed-ExtraBold.ttf",
    "dejavu": "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf",
    # Only in the held-out set.
    "bangers": "assets/fonts/Bangers-Regular.ttf",
    "rajdhani": "assets/fonts/Rajdhani-Bold.ttf",
    "liberation": "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf",
}
# Fonts of counter clips only (the crops above stay as they were): a face whose digits the
# recogniser misreads in a column (5 as 3, a lone 0 as nothing), so the counter's reading of
# look-alike digits is tuned on one.
COUNTER_FONTS = {
    "jura": "/usr/share/fonts/opentype/jura/Jura-Bold.otf",  # Debian's fonts-jura, OFL 1.1
}
RESOLUTIONS = [(1280, 720), (1920, 1080), (2560, 1440)]

# Regions as the detectors read them (fractions of the frame) and the enlargement the crop-frame
# extraction applies.
POPUP = (0.55, 0.18, 0.88, 0.62)
CENTER = (0.3, 0.58, 0.7, 0.73)
COUNTER = (0.834, 0.02, 0.912, 0.076)
KILLFEED = (0.4, 0.03, 1.0, 0.25)

MEDALS = [["ELIMINATION"], ["KNOCKED"], ["HEADSHOT", "KNOCKED"], ["ELIMINATION"],
          ["SHIELD", "CRACKED"], ["HEADSHOT", "ELIMINATION"]]
NAMES = ["Vexaris", "Quillon", "DriftKing", "Sablewolf", "Orrin", "Kestra", "Tamsin", "Brakka",
         "Noxwell", "Halcyon"]
VICTIMS = ["RAVENX", "KORBIN", "DUSKRAY", "MIRELLE", "TORVAK", "ZEPHYA"]

# What the clips of a set say. Distractors are ("popup", xp, words), ("death", first line) or
# ("killfeed", verb). The tuned set's lists are drawn from in the order they always were, so its
# cached clips and their truth stay the same.
TUNED_VOCAB = dict(
    elim_xp=["+800", "+1,000", "+600"],
    elim_words=["ELIMINATION", "HEADSHOT ELIMINATION"],
    knock_xp=["+2,400"], knock_words=["KNOCKED", "HEADSHOT KNOCKED"],
    multi=[("+1,600", "ELIMINATION X2")], finish=("+800", "ELIMINATION"),
    distractors=[("popup", "+150", "SURVIVAL"), ("popup", "+300", "SEASON XP"),
                 ("popup", "+2,400", "SHIELD CRACKED"), ("popup", "+50", "ELIMINATION ASSIST"),
                 ("popup", "+500", "REBOOT CARD COLLECTED"), ("death", "ELIMINATED BY"),
                 ("killfeed", "eliminated"), ("killfeed", "eliminated")],
    names=NAMES, victims=VICTIMS, me_like=["MeLLow", "Mentos"], chat="Me: nice one",
    palette=None)
FRESH_VOCAB = dict(
    elim_xp=["+700", "+900", "+1,250", "+500"],
    elim_words=["ELIMINATION", "HEADSHOT ELIMINATION", "LONG SHOT ELIMINATION"],
    knock_xp=["+2,250", "+1,900"], knock_words=["KNOCKED", "HEADSHOT KNOCKED", "KNOCKED DOWN"],
    multi=[("+1,400", "ELIMINATION X2"), ("+2,100", "ELIMINATION X3"),
           ("+1,800", "ELIMINATION X2")], finish=("+900", "ELIMINATION"),
    distractors=[("popup", "+100", "SURVIVAL"), ("popup", "+250", "SEASON XP"),
                 ("popup", "+60", "CHEST OPENED"), ("popup", "+1,900", "SHIELD CRACKED"),
                 ("popup", "+75", "ELIMINATION ASSIST"), ("popup", "+40", "KNOCK ASSIST"),
                 ("popup", "+400", "REBOOTED TEAMMATE"), ("popup", "+500", "REBOOT CARD COLLECTED"),
                 ("death", "ELIMINATED BY"), ("death", "YOU WERE ELIMINATED BY"),
                 ("killfeed", "eliminated"), ("killfeed", "knocked"), ("killfeed", "eliminated")],
    names=["Zorvath", "Lunaris", "Kiwibyte", "Pyrrha", "Ostrava", "Grimlock", "Tavish", "Wrenna",
           "Corvid", "Solenne", "Baxley", "Fenwick"],
    victims=["OKONKWO", "SLATERA", "VINDRA", "HOLLIS", "QUARREN", "ASHBY"],
    me_like=["Meridian", "Memphis", "xMeowx"], chat="Me: gg, rotate left", every_distractor=True,
    # Forest and dusk for the dark scenes, snow and sand for the bright ones.
    palette={False: ("0x203828", "0x584838", "0x283050"), True: ("0xd8e0e8", "0xc8d8a8", "0xe8c8a0")})


def pick(rng, items):
    """One of the items; a single item is taken without a draw (the tuned set's draws stay)."""
    return items[0] if len(items) == 1 else rng.choice(items)


def font_path(key):
    p = Path(FONTS[key] if key in FONTS else COUNTER_FONTS[key])
    if not p.is_absolute():
        p = REPO / p
    if not p.is_file():
        raise SystemExit("missing font %s (run scripts/bootstrap)" % p)
    return str(p)


def background(w, h, seed, bright):
    """A textured picture the size of the crop: dark moving texture (a cellular automaton over
    drifting gradients) or a bright sky-like gradient with texture, which is where white text
    reads worst."""
    cw, ch = max(8, w // 4), max(8, h // 4)
    if bright:
        c0, c1 = "0xb8d4f0", "0xf0e8c8"
        mix = "lutrgb=r=val*0.15:g=val*0.15:b=val*0.15"
    else:
        c0, c1 = "0x304a60", "0x7a5030"
        mix = "lutrgb=r=val*0.3:g=val*0.3:b=val*0.3"
    return ("cellauto=s={cw}x{ch}:rule=110:seed={seed}:random_fill_ratio=0.5,format=gbrp,{mix}[tex];"
            "gradients=s={cw}x{ch}:c0={c0}:c1={c1}:n=2:seed={seed},format=gbrp[grad];"
            "[grad][tex]blend=all_mode=addition,scale={w}:{h}:flags=bilinear,format=rgb24"
            ).format(cw=cw, ch=ch, seed=seed, mix=mix, c0=c0, c1=c1, w=w, h=h)


def esc(text):
    return text.replace("\\", "\\\\").replace(":", "\\:").replace("'", "\\'").replace(",", "\\,")


class Crop:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.filters = []

    def text(self, text, font, size, x, y, color, style):
        f = "drawtext=fontfile='%s':text='%s':fontsize=%d:x=%s:y=%s:fontcolor=%s@%.2f" % (
            font, esc(text), size, x, y, color, style["alpha"])
        if style["border"]:
            f += ":borderw=%d:bordercolor=black@%.2f" % (style["border"], min(1.0, style["alpha"] + 0.1))
        if style["shadow"]:
            f += ":shadowx=2:shadowy=2:shadowcolor=black@0.6"
        self.filters.append(f)

    def box(self, x, y, w, h, color):
        self.filters.append("drawbox=x=%d:y=%d:w=%d:h=%d:color=%s:t=fill" % (x, y, w, h, color))


def render(crop, seed, bright, scale, out):
    graph = background(crop.w, crop.h, seed, bright)
    if crop.filters:
        graph += "," + ",".join(crop.filters)
    if scale != 1:
        graph += ",scale=iw*%s:ih*%s" % (scale, scale)
    media.run(["-loglevel", "error", "-filter_complex", graph + "[v]", "-map", "[v]",
               "-frames:v", "1", str(out)])


def region_size(region, W, H):
    return (int(region[2] * W) - int(region[0] * W), int(region[3] * H) - int(region[1] * H))


def style_for(rng):
    # Games keep HUD text legible over any scene with a dark outline or a drop shadow; the text
    # itself may be semi-transparent while it fades in or out.
    border = rng.choice([0, 1, 2, 3])
    return {"alpha": rng.choice([1.0, 1.0, 0.85, 0.7]), "border": border,
            "shadow": border == 0 or rng.random() < 0.3, "bright": rng.random() < 0.35}


def make_crops(out):
    rng = random.Random(7)
    items = []
    n = 0
    for font_key in FONTS:
        font = font_path(font_key)
        for (W, H) in RESOLUTIONS:
            k = H / 1080.0
            for variant in range(2):
                st = style_for(rng)
                st["border"] = max(1, int(round(st["border"] * k))) if st["border"] else 0
                seed = rng.randrange(1, 1 << 30)
                # Popup: one or two stacked popups, each an XP line over a medal line.
                w, h = region_size(POPUP, W, H)
                c = Crop(w, h)
                expect = []
                stack = rng.choice([1, 1, 2])
                for s in range(stack):
                    xp = rng.choice(["+800", "+2,400", "+150", "+1,200", "+75"])
                    medal = rng.choice(MEDALS)
                    y = int((40 + s * 112) * k)
                    c.text("%s XP" % xp, font, int(46 * k), int(60 * k), y, "0xffe14d", st)
                    c.text(" ".join(medal), font, int(40 * k), int(60 * k), y + int(54 * k), "white", st)
                    expect.append({"text": xp.replace("+", "").replace(",", "") + "xp", "match": "exact"})
                    expect += [{"text": m.lower(), "match": "fuzzy"} for m in medal]
                n += 1
                name = "%03d_popup_%s_%dp.png" % (n, font_key, H)
                render(c, seed, st["bright"], 1, out / name)
                items.append(dict(file=name, kind="popup", font=font_key, height=H, style=st,
                                  expect=expect))
                # Centre banner: ELIMINATED with the victim's name below.
                w, h = region_size(CENTER, W, H)
                c = Crop(w, h)
                victim = rng.choice(VICTIMS)
                c.text("ELIMINATED", font, int(64 * k), "(w-text_w)/2", int(16 * k), "white", st)
                c.text(victim, font, int(36 * k), "(w-text_w)/2", int(98 * k), "0xff6060", st)
                n += 1
                name = "%03d_banner_%s_%dp.png" % (n, font_key, H)
                render(c, seed + 1, st["bright"], 1, out / name)
                items.append(dict(file=name, kind="banner", font=font_key, height=H, style=st,
                                  expect=[{"text": "eliminated", "match": "fuzzy"}]))
                # Counter column, enlarged five times: eliminations over knocks.
                w, h = region_size(COUNTER, W, H)
                c = Crop(w, h)
                c.box(0, 0, w, h, "black@0.45")
                e, kn = rng.randrange(0, 25), rng.randrange(0, 15)
                c.text(str(e), font, int(26 * k), int(21 * k), int(4 * k), "white", st)
                c.text(str(kn), font, int(26 * k), int(21 * k), int(34 * k), "white", st)
                n += 1
                name = "%03d_counter_%s_%dp.png" % (n, font_key, H)
                render(c, seed + 2, st["bright"], "5.0", out / name)
                items.append(dict(file=name, kind="counter", font=font_key, height=H, style=st,
                                  expect=[{"text": str(e), "match": "number"},
                                          {"text": str(kn), "match": "number"}]))
                # Killfeed crop, enlarged twice: rows "killer [weapon] victim", one with Me.
                w, h = region_size(KILLFEED, W, H)
                c = Crop(w, h)
                expect = []
                rows = rng.choice([1, 2, 3])
                me_row = rng.randrange(rows)
                for r in range(rows):
                    y = int((12 + 46 * r) * k)
                    a, b = rng.sample(NAMES, 2)
                    if r == me_row:
                        if rng.random() < 0.5:
                            a = "Me"
                        else:
                            b = "Me"
                    x_right = int(w - 560 * k)
                    c.box(x_right, y - int(6 * k), int(560 * k), int(40 * k), "black@0.45")
                    c.text(a, font, int(26 * k), "%d-text_w" % (x_right + int(240 * k)), y, "white", st)
                    c.box(x_right + int(264 * k), y + int(8 * k), int(72 * k), int(14 * k), "white@0.85")
                    c.text(b, font, int(26 * k), x_right + int(360 * k), y, "0xff7070", st)
                    expect += [{"text": a.lower(), "match": "fuzzy" if a != "Me" else "token"},
                               {"text": b.lower(), "match": "fuzzy" if b != "Me" else "token"}]
                n += 1
                name = "%03d_killfeed_%s_%dp.png" % (n, font_key, H)
                render(c, seed + 3, st["bright"], "2", out / name)
                items.append(dict(file=name, kind="killfeed", font=font_key, height=H, style=st,
                                  expect=expect))
    # Crops without any HUD text: whatever is read there is invented.
    for i, (W, H) in enumerate(RESOLUTIONS * 4):
        for kind, region, scale in (("popup", POPUP, 1), ("banner", CENTER, 1)):
            w, h = region_size(region, W, H)
            n += 1
            name = "%03d_blank_%s_%dp.png" % (n, kind, H)
            render(Crop(w, h), 1000 + i, i % 3 == 0, scale, out / name)
            items.append(dict(file=name, kind="blank_" + kind, font=None, height=H, style=None,
                              expect=[]))
    return items


# ---- whole clips -------------------------------------------------------------------------

CLIPS = [
    # name, width, height, fps, seconds, font, seed, popup anchor (fractions), bright scene
    ("eval_720p60_luckiest", 1280, 720, 60, 45, "luckiest", 11, (0.60, 0.22), False),
    ("eval_1080p60_oswald", 1920, 1080, 60, 60, "oswald", 12, (0.58, 0.25), True),
    ("eval_1440p30_russo", 2560, 1440, 30, 40, "russo", 13, (0.62, 0.21), False),
    ("eval_1080p30_teko", 1920, 1080, 30, 50, "teko", 14, (0.60, 0.28), False),
    ("eval_720p30_barlow", 1280, 720, 30, 45, "barlow", 15, (0.57, 0.23), True),
    ("eval_1080p60_dejavu_distractors", 1920, 1080, 60, 40, "dejavu", 16, (0.60, 0.22), False),
    # Popups replaced in their place by another 1.5-2.5 s after they go (plan_replacements).
    ("eval_720p30_dejavu_replaced", 1280, 720, 30, 50, "dejavu", 22, (0.59, 0.21), False),
    ("eval_1440p30_teko_replaced", 2560, 1440, 30, 45, "teko", 18, (0.61, 0.25), True),
    # Popups replaced by another with another XP value and longer medal words, fading in slowly,
    # in a narrow face over the brightest scenes (plan_longer_replacements).
    ("eval_1440p30_barlow_longer", 2560, 1440, 30, 55, "barlow", 31, (0.60, 0.24), True),
]

# What the replacement clips' popups say: the tuned set's XP values and words, and medal words
# before the kill's word ("LONG SHOT ELIMINATION"), so that two popups in a row may show one XP
# value with other words.
REPLACED_VOCAB = dict(
    elim_xp=["+800", "+1,000", "+600"],
    elim_words=["ELIMINATION", "HEADSHOT ELIMINATION", "LONG SHOT ELIMINATION"],
    knock_xp=["+2,400"], knock_words=["KNOCKED", "HEADSHOT KNOCKED", "LONG SHOT KNOCKED"],
    distractors=[("popup", "+2,400", "SHIELD CRACKED"), ("popup", "+50", "ELIMINATION ASSIST")])

FRESH_CLIPS = [
    ("fresh_1080p60_bangers", 1920, 1080, 60, 50, "bangers", 111, (0.59, 0.24), False),
    ("fresh_1440p30_rajdhani", 2560, 1440, 30, 45, "rajdhani", 112, (0.61, 0.26), True),
    ("fresh_720p30_liberation", 1280, 720, 30, 45, "liberation", 113, (0.58, 0.20), False),
    ("fresh_1080p30_bangers", 1920, 1080, 30, 45, "bangers", 114, (0.62, 0.23), True),
    ("fresh_720p60_rajdhani", 1280, 720, 60, 40, "rajdhani", 115, (0.57, 0.27), False),
    ("fresh_1080p30_liberation_distractors", 1920, 1080, 30, 70, "liberation", 116, (0.60, 0.25),
     True),
]


def clip_background(W, H, fps, seed, bright, palette=None):
    w, h = W // 4, H // 4
    c0, c1, c2 = ("0x90b8e0", "0xe0d0a0", "0xa0c890") if bright else ("0x304a60", "0x7a5030", "0x306a40")
    if palette:
        c0, c1, c2 = palette[bright]
    k = 0.2 if bright else 0.3
    return ("cellauto=s={w}x{h}:r={fps}:rule=110:seed={seed}:random_fill_ratio=0.5,"
            "format=gbrp,lutrgb=r=val*{k}:g=val*{k}:b=val*{k}[tex];"
            "gradients=s={w}x{h}:r={fps}:c0={c0}:c1={c1}:c2={c2}:n=3:speed=0.05:seed={seed},"
            "format=gbrp[grad];[grad][tex]blend=all_mode=addition,scale={W}:{H}:flags=bilinear,"
            "format=yuv420p").format(w=w, h=h, fps=fps, seed=seed, k=k, c0=c0, c1=c1, c2=c2, W=W, H=H)


def animated_text(text, font, size, x, y, t0, t1, color, alpha, border, fade_in=0.2):
    """Text that slides in from the right and fades in over `fade_in` s, then fades out."""
    fade = "if(lt(t,{a}),(t-{t0})/{fi},if(gt(t,{b}),({t1}-t)/0.25,1))*{al}".format(
        a=t0 + fade_in, b=t1 - 0.25, t0=t0, t1=t1, al=alpha, fi=fade_in)
    xs = "{x}+max(0,{t0}+0.15-t)*900".format(x=x, t0=t0)
    f = ("drawtext=fontfile='%s':text='%s':fontsize=%d:x='%s':y=%d:fontcolor=%s:alpha='%s'"
         ":enable='between(t,%.3f,%.3f)'") % (font, esc(text), size, xs, y, color, fade, t0, t1)
    if border:
        f += ":borderw=%d:bordercolor=black@0.85" % border
    else:
        f += ":shadowx=2:shadowy=2:shadowcolor=black@0.7"
    return f


def plan_clip(rng, seconds, distractors_only, vocab=TUNED_VOCAB):
    """The clip's timeline: kills (popups, sometimes a centre banner) and distractors."""
    popups, banners, texts = [], [], []
    truth = []
    t = rng.uniform(2.0, 4.0)
    # The held-out set's clip of distractors shows every kind once before any repeats.
    queue = []
    while t < seconds - 4.0:
        r = rng.random()
        if distractors_only:
            r = 2.0
        if r < 0.35:  # elimination
            popups.append(dict(t0=t, t1=t + 2.2, xp=rng.choice(vocab["elim_xp"]),
                               words=rng.choice(vocab["elim_words"])))
            truth.append(dict(t=t, kind="elim"))
            if rng.random() < 0.5:
                banners.append(dict(t0=t, t1=t + 1.6, victim=rng.choice(vocab["victims"])))
        elif r < 0.6:  # knock, sometimes followed by its finish 2-5 s later
            popups.append(dict(t0=t, t1=t + 2.2, xp=pick(rng, vocab["knock_xp"]),
                               words=rng.choice(vocab["knock_words"])))
            truth.append(dict(t=t, kind="knock"))
            if rng.random() < 0.5:
                t2 = t + rng.uniform(3.0, 5.0)
                xp, words = vocab["finish"]
                popups.append(dict(t0=t2, t1=t2 + 2.2, xp=xp, words=words))
                truth.append(dict(t=t2, kind="elim", finish=True))
                t = t2
        elif r < 0.7:  # several eliminations shown at once
            xp, words = pick(rng, vocab["multi"])
            popups.append(dict(t0=t, t1=t + 2.2, xp=xp, words=words))
            truth.append(dict(t=t, kind="multi"))
        else:  # a distractor
            if distractors_only and vocab.get("every_distractor"):
                if not queue:
                    queue = rng.sample(vocab["distractors"], len(vocab["distractors"]))
                d = queue.pop()
            else:
                d = rng.choice(vocab["distractors"])
            if d[0] == "popup":
                popups.append(dict(t0=t, t1=t + 2.0, xp=d[1], words=d[2]))
            elif d[0] == "death":
                texts.append(dict(t0=t, t1=t + 3.0, what="death", line=d[1]))
            else:
                a, b = rng.sample(vocab["names"], 2)
                texts.append(dict(t0=t, t1=t + 5.0, what="killfeed",
                                  line="%s %s %s" % (a, d[1], b)))
        t += rng.uniform(3.5, 7.0)
    return popups, banners, texts, truth


def plan_replacements(rng, seconds, vocab=REPLACED_VOCAB):
    """Popups in pairs: a kill's popup (or, now and then, a distractor's), then 1.5-2.5 s after
    it has gone another kill's popup in the same place, most often with the same XP value and
    other medal words; either may be translucent. Pairs lie 3.5-6 s apart."""
    popups, banners, truth = [], [], []

    def kill_popup(t, xp=None):
        if xp or rng.random() < 0.7:
            xp = xp or rng.choice(vocab["elim_xp"])
            words = rng.choice(vocab["elim_words"])
            kind = "elim"
        else:
            xp = vocab["knock_xp"][0]
            words = rng.choice(vocab["knock_words"])
            kind = "knock"
        popups.append(dict(t0=t, t1=t + 2.2, xp=xp, words=words,
                           alpha=rng.choice([1.0, 0.85, 0.7])))
        truth.append(dict(t=t, kind=kind))
        if kind == "elim" and rng.random() < 0.3:
            banners.append(dict(t0=t, t1=t + 1.6, victim=rng.choice(VICTIMS)))
        return popups[-1]

    t = rng.uniform(2.0, 3.0)
    while t < seconds - 9.0:
        if rng.random() < 0.2:
            _, xp, words = rng.choice(vocab["distractors"])
            first = dict(t0=t, t1=t + 2.0, xp=xp, words=words, alpha=rng.choice([1.0, 0.7]))
            popups.append(first)
        else:
            first = kill_popup(t)
        t2 = first["t1"] + rng.uniform(1.5, 2.5)
        same_xp = first["xp"] if rng.random() < 0.6 and first["xp"] in vocab["elim_xp"] else None
        second = kill_popup(t2, same_xp)
        if second["xp"] == first["xp"] and second["words"] == first["words"]:
            # The very same popup again tells nothing apart from a popup read with a gap: the
            # second says other words of its kind.
            kind = "elim_words" if second["words"] in vocab["elim_words"] else "knock_words"
            second["words"] = rng.choice([w for w in vocab[kind] if w != first["words"]])
        t = second["t1"] + rng.uniform(3.5, 6.0)
    return popups, banners, [], truth


def plan_longer_replacements(rng, seconds, vocab=REPLACED_VOCAB):
    """Popups in pairs as in plan_replacements, but the second always shows another XP value
    than the first and longer medal words ("+600 XP ELIMINATION", then "+1,000 XP LONG SHOT
    ELIMINATION"), and popups may fade in over up to a second (two or three samples at the
    detector's step), so the new popup's first reads are garbled for longer."""
    popups, banners, truth = [], [], []
    short = {"elim_words": "ELIMINATION", "knock_words": "KNOCKED"}

    def kill_popup(t, xp=None, longer=False):
        kind = "elim" if xp or rng.random() < 0.6 else "knock"
        if kind == "elim":
            xp = xp or rng.choice(vocab["elim_xp"])
            words = vocab["elim_words"]
            key = "elim_words"
        else:
            xp = vocab["knock_xp"][0]
            words = vocab["knock_words"]
            key = "knock_words"
        words = rng.choice([w for w in words if w != short[key]]) if longer else short[key]
        popups.append(dict(t0=t, t1=t + 2.2, xp=xp, words=words,
                           alpha=rng.choice([1.0, 0.85, 0.7]),
                           fade=rng.choice([0.2, 0.4, 0.6, 0.8])))
        truth.append(dict(t=t, kind=kind))
        if kind == "elim" and rng.random() < 0.2:
            banners.append(dict(t0=t, t1=t + 1.6, victim=rng.choice(VICTIMS)))
        return popups[-1]

    t = rng.uniform(2.0, 3.0)
    while t < seconds - 9.0:
        if rng.random() < 0.2:
            _, xp, words = rng.choice(vocab["distractors"])
            first = dict(t0=t, t1=t + 2.0, xp=xp, words=words, alpha=rng.choice([1.0, 0.7]),
                         fade=rng.choice([0.2, 0.8]))
            popups.append(first)
        else:
            first = kill_popup(t)
        t2 = first["t1"] + rng.uniform(1.5, 2.5)
        # Mostly an elimination worth another XP value; now and then a knock (its one XP value:
        # after a knock, the same value with longer words).
        other_xp = [x for x in vocab["elim_xp"] if x != first["xp"]]
        kill_popup(t2, rng.choice(other_xp) if rng.random() < 0.8 else None, longer=True)
        t = popups[-1]["t1"] + rng.uniform(3.5, 6.0)
    return popups, banners, [], truth


# Scenes of a clip other than its set's: the brightest (near-white snow and glare).
CLIP_PALETTES = {"eval_1440p30_barlow_longer": {
    False: ("0x304a60", "0x7a5030", "0x306a40"),
    True: ("0xe8eef4", "0xf0e4c8", "0xdcecd8")}}


def build_clip(spec, out, vocab=TUNED_VOCAB):
    name, W, H, fps, seconds, font_key, seed, anchor, bright = spec
    rng = random.Random(seed)
    font = font_path(font_key)
    k = H / 1080.0
    if "replaced" in name:
        popups, banners, texts, truth = plan_replacements(rng, seconds)
    elif "longer" in name:
        popups, banners, texts, truth = plan_longer_replacements(rng, seconds)
    else:
        popups, banners, texts, truth = plan_clip(rng, seconds, "distractors" in name, vocab)
    if "distractors" in name:
        truth = []
    border = max(1, int(round(2 * k)))
    filters = []
    # Popups stack downwards: each takes the lowest free slot when it appears.
    taken = []
    for p in sorted(popups, key=lambda p: p["t0"]):
        busy = {s for (s, end) in taken if end > p["t0"]}
        slot = 0
        while slot in busy:
            slot += 1
        taken.append((slot, p["t1"]))
        x = int(anchor[0] * W)
        y = int(anchor[1] * H + slot * 112 * k)
        alpha = rng.choice([1.0, 0.85, 0.7])
        alpha = p.get("alpha", alpha)  # planned by plan_replacements; the draw above stays
        fade = p.get("fade", 0.2)
        filters.append(animated_text("%s XP" % p["xp"], font, int(46 * k), x, y, p["t0"], p["t1"],
                                     "0xffe14d", alpha, border, fade))
        filters.append(animated_text(p["words"], font, int(40 * k), x, y + int(54 * k), p["t0"],
                                     p["t1"], "white", alpha, border, fade))
    for b in banners:
        filters.append(animated_text("ELIMINATED", font, int(64 * k), "(w-text_w)/2", int(0.6 * H),
                                     b["t0"], b["t1"], "white", 1.0, border))
        filters.append(animated_text(b["victim"], font, int(36 * k), "(w-text_w)/2",
                                     int(0.6 * H + 82 * k), b["t0"], b["t1"], "0xff6060", 1.0, border))
    for d in texts:
        if d["what"] == "death":
            line = "%s %s" % (d.get("line", "ELIMINATED BY"), rng.choice(vocab["victims"]))
            filters.append(animated_text(line, font, int(56 * k),
                                         "(w-text_w)/2", int(0.6 * H), d["t0"], d["t1"], "white", 1.0,
                                         border))
        else:
            filters.append(animated_text(d["line"], font, int(28 * k), int(0.02 * W), int(0.62 * H),
                                         d["t0"], d["t1"], "white", 0.9, border))
    palette = CLIP_PALETTES.get(name, vocab["palette"])
    graph = clip_background(W, H, fps, seed, bright, palette) + "," + ",".join(filters) + "[v]"
    media.run(["-loglevel", "error", "-filter_complex_threads", "1", "-filter_complex", graph,
               "-map", "[v]", "-t", "%.3f" % seconds, "-c:v", "libx264", "-preset", "ultrafast",
               "-crf", "24", "-pix_fmt", "yuv420p", "-r", str(fps), "-g", str(2 * fps),
               str(out / (name + ".mp4"))], timeout=3600)
    return dict(name=name, file=name + ".mp4", width=W, height=H, fps=fps, duration_s=seconds,
                font=font_key, anchor=anchor, bright=bright, kills=truth, popups=popups,
                banners=banners, distractors=texts)


# ---- counter and killfeed clips --------------------------------------------------------------

COUNTER_CLIPS = [
    # name, width, height, fps, seconds, font, seed, bright
    ("counter_720p30_oswald", 1280, 720, 30, 40, "oswald", 31, False),
    ("counter_1080p30_russo", 1920, 1080, 30, 40, "russo", 32, True),
    ("counter_1440p30_barlow", 2560, 1440, 30, 40, "barlow", 33, False),
    ("counter_1080p30_jura", 1920, 1080, 30, 40, "jura", 45, False),
]

KILLFEED_CLIPS = [
    ("killfeed_720p30_teko", 1280, 720, 30, 36, "teko", 41, False),
    ("killfeed_1080p30_dejavu", 1920, 1080, 30, 36, "dejavu", 42, True),
    ("killfeed_1440p30_luckiest", 2560, 1440, 30, 36, "luckiest", 43, False),
]

FRESH_COUNTER_CLIPS = [
    ("fresh_counter_1080p30_bangers", 1920, 1080, 30, 40, "bangers", 131, False),
    ("fresh_counter_1440p30_rajdhani", 2560, 1440, 30, 40, "rajdhani", 132, True),
    ("fresh_counter_720p30_liberation", 1280, 720, 30, 40, "liberation", 133, False),
]

FRESH_KILLFEED_CLIPS = [
    ("fresh_killfeed_1080p30_rajdhani", 1920, 1080, 30, 36, "rajdhani", 141, False),
    ("fresh_killfeed_1440p30_bangers", 2560, 1440, 30, 36, "bangers", 142, True),
    ("fresh_killfeed_720p30_liberation", 1280, 720, 30, 36, "liberation", 143, False),
]

# Tuning clips for killfeeds over the brightest scenes (near-white snow and glare, where the
# translucent plates are lighter than the tuned set's bright scene makes them): the tuned set's
# names and fonts, new seeds and scenes. Rules are chosen on these with the tuned set, never on
# the held-out clips.
BRIGHT_KILLFEED_CLIPS = [
    ("bright_killfeed_1440p30_dejavu", 2560, 1440, 30, 36, "dejavu", 241, True),
    ("bright_killfeed_720p30_luckiest", 1280, 720, 30, 36, "luckiest", 242, True),
    ("bright_killfeed_1080p30_teko", 1920, 1080, 30, 36, "teko", 243, True),
    # Heavy and condensed faces at 1440p over the near-white scenes: rows of the size and look
    # that the held-out set's 1440p bright clip shows, in tuned fonts.
    ("bright_killfeed_1440p30_luckiest", 2560, 1440, 30, 36, "luckiest", 244, True),
    ("bright_killfeed_1440p30_oswald", 2560, 1440, 30, 36, "oswald", 245, True),
]
BRIGHT_VOCAB = dict(TUNED_VOCAB, palette={
    False: ("0x304a60", "0x7a5030", "0x306a40"),
    True: ("0xe8eef4", "0xf0e4c8", "0xdcecd8")})

SETS = {
    # name: (popup, counter and killfeed clips, what they say, folder under --out)
    "tuned": (CLIPS, COUNTER_CLIPS, KILLFEED_CLIPS, TUNED_VOCAB, "hud_clips"),
    "bright": ([], [], BRIGHT_KILLFEED_CLIPS, BRIGHT_VOCAB, "hud_clips_bright"),
    "fresh": (FRESH_CLIPS, FRESH_COUNTER_CLIPS, FRESH_KILLFEED_CLIPS, FRESH_VOCAB,
              "hud_clips_fresh"),
}


def static_text(text, font, size, x, y, t0, t1, color="white", border=0):
    f = ("drawtext=fontfile='%s':text='%s':fontsize=%d:x=%s:y=%d:fontcolor=%s"
         ":enable='between(t,%.3f,%.3f)'") % (font, esc(text), size, x, y, color, t0, t1)
    if border:
        f += ":borderw=%d:bordercolor=black@0.85" % border
    return f


def static_box(x, y, w, h, color, t0, t1):
    return "drawbox=x=%d:y=%d:w=%d:h=%d:color=%s:t=fill:enable='between(t,%.3f,%.3f)'" % (
        x, y, w, h, color, t0, t1)


def plan_counter(rng, seconds):
    """Counter segments and the true kills: a clip that starts mid-game, kills that come
    quickly (some 2-3 s apart), the HUD gone between games, a new game from 0."""
    segs, kills = [], []
    e, k, left = rng.randrange(1, 6), rng.randrange(0, 4), rng.randrange(20, 60)
    t, gap_done = 0.0, False
    while t < seconds:
        d = rng.uniform(2.5, 6.0)
        if not gap_done and t > seconds * 0.55:
            segs.append(dict(t0=t, t1=t + 5.0, hidden=True))
            t += 5.0
            e, k, left, gap_done = 0, 0, 100, True
            d = rng.uniform(6.0, 8.0)  # a new game shows its zeros a while
        segs.append(dict(t0=t, t1=min(seconds, t + d), e=e, k=k, left=left))
        t += d
        if t >= seconds - 3:
            break
        if rng.random() < 0.6:
            e += 1
            kills.append(dict(t=t, kind="elim"))
        else:
            k += 1
            kills.append(dict(t=t, kind="knock"))
        left -= rng.randrange(1, 4)
    # A step planned just as the HUD goes for the game gap never shows (the next game starts
    # from 0): it is no kill any reader could see. The draws above are kept as they were, so the
    # clips stay the same.
    gaps = {sg["t0"] for sg in segs if sg.get("hidden")}
    return segs, [k for k in kills if k["t"] not in gaps]


def build_counter_clip(spec, out, vocab=TUNED_VOCAB):
    name, W, H, fps, seconds, font_key, seed, bright = spec
    rng = random.Random(seed)
    font = font_path(font_key)
    k = H / 1080.0
    segs, kills = plan_counter(rng, seconds)
    filters = []
    for sg in segs:
        if sg.get("hidden"):
            continue
        t0, t1 = sg["t0"], sg["t1"] - 0.001
        filters.append(static_box(int(1556 * k), int(16 * k), int(214 * k), int(150 * k),
                                  "black@0.45", t0, t1))
        for color, y in (("0xff4040@0.9", 28), ("0xffd040@0.9", 58), ("0x40c0ff@0.9", 96),
                         ("0xc060ff@0.9", 128)):
            filters.append(static_box(int(1568 * k), int(y * k), int(20 * k), int(20 * k), color,
                                      t0, t1))
        filters.append(static_text(str(sg["e"]), font, int(26 * k), int(1622 * k), int(25 * k),
                                   t0, t1))
        filters.append(static_text(str(sg["k"]), font, int(26 * k), int(1622 * k), int(55 * k),
                                   t0, t1))
        filters.append(static_text(str(sg["left"]), font, int(24 * k), int(1622 * k),
                                   int(95 * k), t0, t1))
        filters.append(static_text("1:%02d" % rng.randrange(0, 60), font, int(24 * k),
                                   int(1622 * k), int(127 * k), t0, t1))
    palette = CLIP_PALETTES.get(name, vocab["palette"])
    graph = clip_background(W, H, fps, seed, bright, palette) + "," + ",".join(filters) + "[v]"
    encode_clip(graph, seconds, fps, out / (name + ".mp4"))
    return dict(name=name, file=name + ".mp4", tool="counter", width=W, height=H, fps=fps,
                duration_s=seconds, font=font_key, bright=bright, kills=kills, counters=segs)


def plan_killfeed(rng, seconds, vocab=TUNED_VOCAB):
    rows, t = [], rng.uniform(1.0, 2.5)
    while t < seconds - 6:
        r = rng.random()
        a, b = rng.sample(vocab["names"] + vocab["me_like"], 2)
        if r < 0.4:
            a = "Me"
        elif r < 0.55:
            b = "Me"
        rows.append(dict(t0=t, t1=t + 5.5, killer=a, victim=b))
        t += rng.choice([rng.uniform(0.8, 2.0), rng.uniform(2.5, 6.0)])
    return rows


def build_killfeed_clip(spec, out, vocab=TUNED_VOCAB):
    name, W, H, fps, seconds, font_key, seed, bright = spec
    rng = random.Random(seed)
    font = font_path(font_key)
    k = H / 1080.0
    rows = plan_killfeed(rng, seconds, vocab)
    taken, filters, kills = [], [], []
    for r in rows:
        busy = {s for (s, end) in taken if end > r["t0"]}
        slot = 0
        while slot in busy:
            slot += 1
        taken.append((slot, r["t1"]))
        y = int((44 + 46 * slot) * k)
        me_kill, me_death = r["killer"] == "Me", r["victim"] == "Me"
        plate = "0x1f8f5f@0.55" if me_kill else ("0xb03040@0.55" if me_death else "black@0.45")
        filters.append(static_box(int(1330 * k), y - int(6 * k), int(570 * k), int(40 * k), plate,
                                  r["t0"], r["t1"]))
        filters.append(static_text(r["killer"], font, int(26 * k), "%d-text_w" % int(1580 * k), y,
                                   r["t0"], r["t1"]))
        filters.append(static_box(int(1604 * k), y + int(8 * k), int(72 * k), int(14 * k),
                                  "white@0.85", r["t0"], r["t1"]))
        filters.append(static_text(r["victim"], font, int(26 * k), int(1700 * k), y, r["t0"],
                                   r["t1"], color="white" if me_kill else "0xff7070"))
        if me_kill:
            kills.append(dict(t=r["t0"], kind="kill", other=r["victim"]))
    # A lone "Me" in the chat, never a kill.
    filters.append(static_text(vocab["chat"], font, int(24 * k), int(0.02 * W), int(0.78 * H),
                               seconds * 0.3, seconds * 0.6, border=1))
    palette = CLIP_PALETTES.get(name, vocab["palette"])
    graph = clip_background(W, H, fps, seed, bright, palette) + "," + ",".join(filters) + "[v]"
    encode_clip(graph, seconds, fps, out / (name + ".mp4"))
    return dict(name=name, file=name + ".mp4", tool="killfeed", width=W, height=H, fps=fps,
                duration_s=seconds, font=font_key, bright=bright, kills=kills, rows=rows)


def encode_clip(graph, seconds, fps, path):
    media.run(["-loglevel", "error", "-filter_complex_threads", "1", "-filter_complex", graph,
               "-map", "[v]", "-t", "%.3f" % seconds, "-c:v", "libx264", "-preset", "ultrafast",
               "-crf", "24", "-pix_fmt", "yuv420p", "-r", str(fps), "-g", str(2 * fps),
               str(path)], timeout=3600)


def make_clips(out, which="tuned"):
    popup_clips, counter_clips, killfeed_clips, vocab, _ = SETS[which]
    manifest = out / "manifest.json"
    done = {}
    if manifest.is_file():
        m = json.loads(manifest.read_text())
        if m.get("version") == VERSION:
            done = {c["name"]: c for c in m["clips"]}
    clips = []
    work = [(spec, build_clip) for spec in popup_clips]
    work += [(spec, build_counter_clip) for spec in counter_clips]
    work += [(spec, build_killfeed_clip) for spec in killfeed_clips]
    for spec, build in work:
        if spec[0] in done and (out / done[spec[0]]["file"]).is_file():
            clip = done[spec[0]]
            if build is build_counter_clip:  # the truth is cheap to plan again (same draws)
                clip["counters"], clip["kills"] = plan_counter(random.Random(spec[6]), spec[4])
            clips.append(clip)
            continue
        print("making", spec[0], flush=True)
        clip = build(spec, out, vocab)
        clip["set"] = which
        clips.append(clip)
        manifest.write_text(json.dumps({"version": VERSION, "clips": clips}, indent=1))
    manifest.write_text(json.dumps({"version": VERSION, "clips": clips}, indent=1))
    return manifest


# ---- clip-scout clips --------------------------------------------------------------------------

SCOUT_CLIPS = [
    # name, width, height, font, seed, bright, players left (None: no counter), storm clock,
    # victory banner, combat-log lines (killer, verb, victim; verb None: a line without a kill)
    ("scout_720p_luckiest", 1280, 720, "luckiest", 51, False, 7, "0:45", True,
     [("Vexaris", "eliminated", "Quillon"), ("Orrin", None, "picked up a Shotgun")]),
    ("scout_1080p_oswald", 1920, 1080, "oswald", 52, True, 23, None, False,
     [("You", "knocked", "Sablewolf"), ("Kestra", "eliminated", "Tamsin")]),
    ("scout_1440p_russo", 2560, 1440, "russo", 53, False, 2, "0:10", True,
     [("You", "eliminated", "Brakka")]),
    ("scout_1080p_teko", 1920, 1080, "teko", 54, False, 64, "2:30", False,
     [("Noxwell", "downed", "Halcyon"), ("Storm", None, "closing in 30s")]),
    ("scout_720p_barlow", 1280, 720, "barlow", 55, True, None, None, True, []),
    ("scout_1080p_dejavu", 1920, 1080, "dejavu", 56, False, 15, "1:05", False,
     [("You", "eliminated", "DriftKing"), ("Mirelle", "knocked", "Torvak")]),
    ("scout_1440p_luckiest", 2560, 1440, "luckiest", 57, True, 41, None, False,
     [("Zephya", "eliminated", "Ravenx")]),
    ("scout_720p_oswald", 1280, 720, "oswald", 58, False, 3, "0:20", False, []),
]


def build_scout_clip(spec, out):
    name, W, H, font_key, seed, bright, players, clock, victory, log = spec
    rng = random.Random(seed)
    font = font_path(font_key)
    s = H / 1080.0
    graph = clip_background(W, H, 30, seed, bright)
    filters = []
    border = rng.choice([0, 2, 3])
    if players is not None:
        filters.append(static_box(int(W * 0.83), int(H * 0.045), int(32 * s), int(32 * s),
                                  "0x40c0ff@0.9", 0, 4))
        filters.append(static_text(str(players), font, int(40 * s), int(W * 0.855),
                                   int(H * 0.04), 0, 4, border=border))
        if clock:
            filters.append(static_text(clock, font, int(36 * s), int(W * 0.855), int(H * 0.095),
                                       0, 4, border=border))
    names = []
    for i, (killer, verb, victim) in enumerate(log):
        line = "%s %s %s" % (killer, verb, victim) if verb else "%s %s" % (killer, victim)
        if verb:
            names.append(victim)
        filters.append(static_text(line, font, int(30 * s), int(W * 0.03),
                                   int(H * (0.56 + 0.06 * i)), 0, 4, border=border))
    if victory:
        filters.append(static_text("#1 VICTORY ROYALE", font, int(90 * s), "(w-text_w)/2",
                                   int(H * 0.12), 1.0, 4, color="0xffd84a", border=max(border, 2)))
    else:
        # What a lost match shows in the same place.
        filters.append(static_text("#%d PLACED" % rng.randrange(2, 40), font, int(80 * s),
                                   "(w-text_w)/2", int(H * 0.12), 1.0, 4, color="0xffffff",
                                   border=max(border, 2)))
    path = out / (name + ".mp4")
    encode_clip(graph + "," + ",".join(filters) + "[v]", 4.0, 30, path)
    return dict(name=name, file=path.name, tool="scout", width=W, height=H, font=font_key,
                bright=bright, players_left=players, names=names, victory=victory)


def make_scout_clips(out):
    manifest = out / "manifest.json"
    clips = [build_scout_clip(spec, out) for spec in SCOUT_CLIPS]
    manifest.write_text(json.dumps({"version": VERSION, "clips": clips}, indent=1))
    return manifest


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("what", choices=["crops", "clips", "scout"])
    ap.add_argument("--out", default=str(REPO / "build" / "bench-media"))
    ap.add_argument("--set", default="tuned", choices=sorted(SETS),
                    help="clips only: the tuned set, its bright killfeeds, or the held-out fresh one")
    args = ap.parse_args()
    if args.what == "scout":
        out = Path(args.out) / "hud_scout"
        out.mkdir(parents=True, exist_ok=True)
        print(make_scout_clips(out))
        return
    if args.what == "clips":
        out = Path(args.out) / SETS[args.set][4]
        out.mkdir(parents=True, exist_ok=True)
        print(make_clips(out, args.set))
        return
    out = Path(args.out) / "hud_crops"
    manifest = out / "manifest.json"
    if manifest.is_file() and json.loads(manifest.read_text()).get("version") == VERSION:
        print(manifest)
        return
    out.mkdir(parents=True, exist_ok=True)
    items = make_crops(out)
    manifest.write_text(json.dumps({"version": VERSION, "crops": items}, indent=1))
    print(manifest)


if __name__ == "__main__":
    main()
