"""Synthetic mainland-Chinese licence plates with per-character boxes.

A plate is drawn flat at 1 pixel per millimetre (440 x 140, or 480 x 140 for the
eight-character green plates) and then warped into a target image with rotation,
shear and scale."""

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

from common import CHARS, FONT_CJK, FONT_CJK_INDEX, FONT_LATIN, PLATE_COLORS, PROVINCES

LETTERS = [c for c in "ABCDEFGHJKLMNPQRSTUVWXYZ"]  # serial letters: no I, no O
DIGITS = [str(d) for d in range(10)]
MARKS = ["挂", "学", "警", "防"]

# Slot geometry in millimetres: x of each character slot, slot width, top, height.
SLOTS7 = dict(w=440, xs=[15.5, 72.5, 151.5, 208.5, 265.5, 322.5, 379.5], cw=45)
SLOTS8 = dict(w=480, xs=[15.5, 67.5, 161.5, 213.5, 265.5, 317.5, 369.5, 421.5], cw=43)
TOP, CH, PH = 25, 90, 140

_glyphs = {}


def glyph(text, w, h):
    """Alpha mask (float 0..1) of a character stretched to fill a w x h slot."""
    key = (text, w, h)
    if key in _glyphs:
        return _glyphs[key]
    cjk = any(ord(c) > 127 for c in text)
    font = ImageFont.truetype(FONT_CJK, 120, index=FONT_CJK_INDEX) if cjk else \
        ImageFont.truetype(FONT_LATIN, 140)
    img = Image.new("L", (400, 220), 0)
    ImageDraw.Draw(img).text((20, 10), text, fill=255, font=font)
    a = np.array(img)
    ys, xs = np.nonzero(a > 0)
    a = a[ys.min():ys.max() + 1, xs.min():xs.max() + 1]
    gh, gw = a.shape
    # Narrow glyphs (the digit 1) keep their width; the rest fill the slot.
    tw = w if gw / gh * h > 0.6 * w else max(4, int(gw / gh * h * 1.3))
    a = cv2.resize(a, (tw, h), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0
    out = np.zeros((h, w), np.float32)
    x0 = (w - tw) // 2
    out[:, x0:x0 + tw] = a
    _glyphs[key] = out
    return out


def serial(rng, n, letter_p=0.2):
    return [LETTERS[rng.integers(len(LETTERS))] if rng.random() < letter_p
            else DIGITS[rng.integers(10)] for _ in range(n)]


def random_text(rng, color):
    """Character sequence (entries of CHARS) for a plate of the given colour."""
    prov = PROVINCES[rng.integers(len(PROVINCES))]
    # O appears only as the issuing-authority letter (police series).
    auth = "O" if rng.random() < 0.04 else LETTERS[rng.integers(len(LETTERS))]
    if color == "blue":
        return [prov, auth] + serial(rng, 5)
    if color == "yellow":
        if rng.random() < 0.3:
            return [prov, auth] + serial(rng, 4) + [MARKS[rng.integers(2)]]
        return [prov, auth] + serial(rng, 5)
    if color == "green":
        return [prov, auth, "D" if rng.random() < 0.5 else "F"] + serial(rng, 5, 0.05)
    r = rng.random()  # white
    if r < 0.35:
        return ["WJ", prov] + serial(rng, 5, 0.1)
    return [prov, auth] + serial(rng, 4, 0.1) + ["警" if r < 0.8 else "防"]


def render_plate(rng, color=None, text=None):
    """Returns (BGR plate image, colour index, [(class, x1, y1, x2, y2)] in plate pixels)."""
    color = color or PLATE_COLORS[rng.choice(4, p=[0.45, 0.2, 0.25, 0.1])]
    text = text or random_text(rng, color)
    slots = SLOTS8 if len(text) == 8 else SLOTS7
    w = slots["w"]
    img = np.zeros((PH, w, 3), np.float32)
    jit = lambda c: np.clip(np.array(c, np.float32) + rng.normal(0, 8, 3), 0, 255)
    if color == "blue":
        img[:] = jit((170, 70, 10))
        fg, border = (255, 255, 255), (235, 235, 235)
    elif color == "yellow":
        img[:] = jit((0, 190, 245))
        fg, border = (10, 10, 10), (20, 20, 20)
    elif color == "green":
        top, bot = jit((225, 245, 220)), jit((90, 190, 60))
        t = np.linspace(0, 1, PH, dtype=np.float32)[:, None, None]
        img[:] = top * (1 - t) + bot * t
        fg, border = (10, 10, 10), (40, 40, 40)
    else:
        img[:] = jit((238, 238, 238))
        fg, border = (10, 10, 10), (30, 30, 30)
    cv2.rectangle(img, (4, 4), (w - 5, PH - 5), border, 3)
    boxes = []
    for k, ch in enumerate(text):
        x = int(round(slots["xs"][k]))
        cw = slots["cw"]
        a = glyph(ch, cw, CH)[..., None]
        col = fg
        if color == "white" and (ch in ("警", "WJ")):
            col = (20, 20, 200)
        region = img[TOP:TOP + CH, x:x + cw]
        region[:] = region * (1 - a) + np.array(col, np.float32) * a
        boxes.append((CHARS.index(ch), x, TOP, x + cw, TOP + CH))
    # Separator dot between the second and third characters.
    dx = int((slots["xs"][1] + slots["cw"] + slots["xs"][2]) / 2)
    cv2.circle(img, (dx, PH // 2), 5, fg, -1)
    return img.astype(np.uint8), PLATE_COLORS.index(color), boxes


def warp_into(dst, plate, boxes, cx, cy, width, angle=0.0, shear=0.0, aspect=1.0):
    """Warps the plate into dst (in place) centred at (cx, cy) with the given width in
    dst pixels. Returns the plate's bounding box and the character boxes in dst pixels,
    each as (x1, y1, x2, y2) floats; characters keep their class first."""
    ph, pw = plate.shape[:2]
    s = width / pw
    # Pre-shrink with area averaging so the warp samples near 1:1.
    pre = max(1.0, 1.0 / (s * 1.5))
    if pre > 1.0:
        small = cv2.resize(plate, (max(2, int(pw / pre)), max(2, int(ph / pre))),
                           interpolation=cv2.INTER_AREA)
    else:
        small = plate
    sx, sy = small.shape[1] / pw, small.shape[0] / ph
    a = np.deg2rad(angle)
    rot = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]])
    shr = np.array([[1, shear], [0, 1]])
    lin = rot @ shr @ np.diag([s, s * aspect])  # plate mm -> dst px
    centre = np.array([pw / 2, ph / 2])
    off = np.array([cx, cy]) - lin @ centre
    m_plate = np.hstack([lin, off[:, None]])
    m_small = m_plate @ np.array([[1 / sx, 0, 0], [0, 1 / sy, 0], [0, 0, 1]])
    H, W = dst.shape[:2]
    warped = cv2.warpAffine(small, m_small, (W, H), flags=cv2.INTER_LINEAR,
                            borderMode=cv2.BORDER_CONSTANT)
    mask = cv2.warpAffine(np.ones(small.shape[:2], np.float32), m_small, (W, H),
                          flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)[..., None]
    dst[:] = (dst * (1 - mask) + warped * mask).astype(dst.dtype)

    def tbox(x1, y1, x2, y2):
        pts = np.array([[x1, y1], [x2, y1], [x2, y2], [x1, y2]], np.float64)
        q = pts @ lin.T + off
        return (q[:, 0].min(), q[:, 1].min(), q[:, 0].max(), q[:, 1].max())
    return tbox(0, 0, pw, ph), [(c,) + tbox(x1, y1, x2, y2) for c, x1, y1, x2, y2 in boxes]


def photometric(img, rng, blur=True, noise=8.0):
    """Brightness, contrast, blur and noise, in place on a uint8 BGR image."""
    f = img.astype(np.float32)
    f = f * rng.uniform(0.6, 1.25) + rng.uniform(-35, 35)
    f = f + rng.normal(0, 6, 3)  # colour cast
    if blur and rng.random() < 0.5:
        f = cv2.GaussianBlur(f, (3, 3), rng.uniform(0.3, 0.9))
    if noise:
        f = f + rng.normal(0, rng.uniform(0, noise), f.shape)
    img[:] = np.clip(f, 0, 255).astype(np.uint8)
    return img
