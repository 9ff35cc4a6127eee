"""Synthetic mainland-Chinese licence plates with per-character boxes.

A plate is drawn flat at 1 pixel per millimetre (440 x 140, 480 x 140 for the
eight-character green plates, 440 x 220 for two-row yellow plates) and then warped into a target image with rotation,
shear and scale."""

import cv2
import numpy as np
from PIL import Image, ImageDraw, ImageFont

from common import CHARS, PLATE_COLORS, PROVINCES

LETTERS = [c for c in "ABCDEFGHJKLMNPQRSTUVWXYZ"]  # serial letters: no I, no O
DIGITS = [str(d) for d in range(10)]
MARKS = ["挂", "学", "警", "防"]

# Fonts: (path, face index). The held-out lists are for the evaluation only and never
# drawn in training; Liberation is also kept out of training because Arimo is its twin.
_T = "/usr/share/fonts/truetype/"
_O = "/usr/share/fonts/opentype/"
LATIN_TRAIN = [(_T + "dejavu/DejaVuSansCondensed-Bold.ttf", 0), (_T + "dejavu/DejaVuSans-Bold.ttf", 0),
               (_T + "dejavu/DejaVuSansMono-Bold.ttf", 0), (_T + "dejavu/DejaVuSansCondensed.ttf", 0),
               (_T + "freefont/FreeSansBold.ttf", 0), (_T + "freefont/FreeMonoBold.ttf", 0),
               (_T + "freefont/FreeSans.ttf", 0), (_O + "urw-base35/NimbusSansNarrow-Bold.otf", 0),
               (_O + "urw-base35/NimbusSans-Bold.otf", 0), (_O + "urw-base35/NimbusMonoPS-Bold.otf", 0),
               (_O + "urw-base35/URWGothic-Demi.otf", 0), (_O + "noto/NotoSansCJK-Bold.ttc", 2)]
CJK_TRAIN = [(_O + "noto/NotoSansCJK-Bold.ttc", 2), (_O + "noto/NotoSansCJK-Regular.ttc", 2),
             (_O + "noto/NotoSerifCJK-Bold.ttc", 2), (_T + "wqy/wqy-zenhei.ttc", 0),
             (_T + "arphic/ukai.ttc", 0)]
LATIN_HELDOUT = [(_T + "liberation/LiberationSansNarrow-Bold.ttf", 0),
                 (_T + "liberation/LiberationSans-Bold.ttf", 0), (_T + "liberation/LiberationMono-Bold.ttf", 0)]
CJK_HELDOUT = [(_T + "wqy/wqy-microhei.ttc", 0), (_T + "arphic/uming.ttc", 0)]
# The character model sees more CJK faces than the scene drawings, whose training data
# stays as it was: the other weights and styles of Noto, and AR PL's GB Song and Kai.
CJK_CHARS = CJK_TRAIN + [(_O + f"noto/NotoSansCJK-{w}.ttc", 2) for w in ("Light", "Medium", "Black")] + \
    [(_O + f"noto/NotoSerifCJK-{w}.ttc", 2) for w in ("Regular", "SemiBold", "Black")] + \
    [(_T + "arphic-gbsn00lp/gbsn00lp.ttf", 0), (_T + "arphic-gkai00mp/gkai00mp.ttf", 0)]
FONTS = {"train": (LATIN_TRAIN, CJK_TRAIN), "chars": (LATIN_TRAIN, CJK_CHARS),
         "heldout": (LATIN_HELDOUT, CJK_HELDOUT)}
# the set drawn when a caller names none; the evaluation switches it to "heldout"
FONT_SET = "train"

# Slot geometry in millimetres: x of each character slot, slot width, top, height.
SLOTS7 = dict(w=440, xs=[15.5, 72.5, 151.5, 208.5, 265.5, 322.5, 379.5], cw=45)
SLOTS8 = dict(w=480, xs=[15.5, 67.5, 161.5, 213.5, 265.5, 317.5, 369.5, 421.5], cw=43)
TOP, CH, PH = 25, 90, 140
# Two-row plates (440 x 220): region character and letter on a short top row, five
# characters below. Each slot: (x, y, w, h).
TWO_ROW = [(110, 15, 80, 60), (250, 15, 80, 60)] + [(27.5 + 80 * k, 90, 65, 110) for k in range(5)]
PH2 = 220

STROKES = [-2, -1, 0, 0, 1, 2, 3]  # drawn per plate: thin, regular (twice as often), bold

_fonts = {}
_inks = {}  # (text, face, stroke) -> uint8 ink
_glyphs = {}  # (text, w, h, face, stroke) -> float mask


def check_fonts():
    """Fails unless every font file of both sets can be opened."""
    for latin, cjk in FONTS.values():
        for face in latin + cjk:
            _font(face, 20)


def _font(face, size):
    key = (face, size)
    if key not in _fonts:
        _fonts[key] = ImageFont.truetype(face[0], size, index=face[1])
    return _fonts[key]


def _inked(text, face, stroke):
    """The character drawn large in the font, strokes thickened or thinned, cut to its
    ink: the part of a glyph that does not depend on the slot, drawn once per process."""
    key = (text, face, stroke)
    if key in _inks:
        return _inks[key]
    img = Image.new("L", (460, 260), 0)
    ImageDraw.Draw(img).text((30, 20), text, fill=255, font=_font(face, 140 if text == "WJ" else 150))
    a = np.array(img)
    if stroke:
        k = np.ones((abs(stroke) * 2 + 1,) * 2, np.uint8)
        a = cv2.dilate(a, k) if stroke > 0 else cv2.erode(a, k)
    rows, cols = np.flatnonzero(a.any(1)), np.flatnonzero(a.any(0))
    if len(rows) == 0:
        raise SystemExit(f"font {face[0]} has no glyph for {text}")
    a = a[rows[0]:rows[-1] + 1, cols[0]:cols[-1] + 1].copy()
    if len(_inks) > 8000:
        _inks.clear()
    _inks[key] = a
    return a


def draw_inks(*font_sets):
    """Draws every character of the font sets in every stroke width ahead: called before
    the drawing processes fork, so that they share the inks instead of each drawing its
    own. Changes no sample, only when the work is done."""
    for name in font_sets:
        latin, cjk = FONTS[name]
        for text in CHARS:
            for face in cjk if any(ord(c) > 127 for c in text) else latin:
                for stroke in sorted(set(STROKES)):
                    _inked(text, face, stroke)


def glyph(text, w, h, face, stroke=0):
    """Alpha mask (float 0..1) of a character in the given font stretched to fill a
    w x h slot; stroke > 0 thickens, < 0 thins the strokes (pixels at 140 px size)."""
    key = (text, w, h, face, stroke)
    if key in _glyphs:
        return _glyphs[key]
    a = _inked(text, face, stroke)
    gh, gw = a.shape
    # Narrow glyphs (the digit 1) keep their width; the rest fill the slot.
    tw = w if gw / gh * h > 0.6 * w else max(4, int(gw / gh * h * 1.3))
    a = cv2.resize(a, (tw, h), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0
    out = np.zeros((h, w), np.float32)
    x0 = (w - tw) // 2
    out[:, x0:x0 + tw] = a
    if len(_glyphs) > 20000:
        _glyphs.clear()
    _glyphs[key] = out
    return out


# With REAL_FORMATS, serials keep to the registry's letter limits (at most two letters
# in an ordinary five-character serial, one in the others): the bundled scenes use
# them; the training draws letters freely at the same rate.
REAL_FORMATS = False


def serial(rng, n, letter_p=0.35, most=None):
    out = [LETTERS[rng.integers(len(LETTERS))] if rng.random() < letter_p
           else DIGITS[rng.integers(10)] for _ in range(n)]
    if REAL_FORMATS:
        digits = [DIGITS[rng.integers(10)] for _ in range(n)]
        most = (2 if n == 5 else 1) if most is None else most
        letters = [k for k, c in enumerate(out) if c in LETTERS]
        for k in letters[most:]:
            out[k] = digits[k]
    return out


def random_text(rng, color, two_row=False):
    """Character sequence (entries of CHARS) for a plate of the given colour."""
    prov = PROVINCES[rng.integers(len(PROVINCES))]
    # O appears only as the issuing-authority letter (police series).
    auth = "O" if rng.random() < 0.04 else LETTERS[rng.integers(len(LETTERS))]
    if two_row:
        if rng.random() < 0.25:
            return [prov, auth] + serial(rng, 4) + [MARKS[rng.integers(2)]]
        return [prov, auth] + serial(rng, 5)
    if color == "blue":
        return [prov, auth] + serial(rng, 5)
    if color == "yellow":
        if rng.random() < 0.3:
            return [prov, auth] + serial(rng, 4) + [MARKS[rng.integers(2)]]
        return [prov, auth] + serial(rng, 5)
    if color == "green":
        return [prov, auth, "D" if rng.random() < 0.5 else "F"] + serial(rng, 5, 0.25, most=1)
    r = rng.random()  # white
    if r < 0.35:
        return ["WJ", prov] + serial(rng, 5, 0.25, most=1)
    return [prov, auth] + serial(rng, 4, 0.3) + ["警" if r < 0.8 else "防"]


def render_plate(rng, color=None, text=None, two_row=None, fonts=None):
    """Returns (BGR plate image, colour index, [(class, x1, y1, x2, y2)] in plate pixels).
    Fonts, stroke width, spacing, border and the separator dot vary per plate; a yellow
    plate is drawn in two rows with probability 0.3 unless two_row says."""
    color = color or PLATE_COLORS[rng.choice(4, p=[0.45, 0.2, 0.25, 0.1])]
    if two_row is None:
        two_row = color == "yellow" and rng.random() < 0.3
    two_row = two_row and color == "yellow"
    text = text or random_text(rng, color, two_row)
    latin_pool, cjk_pool = FONTS[fonts or FONT_SET]
    latin = latin_pool[rng.integers(len(latin_pool))]
    cjk = cjk_pool[rng.integers(len(cjk_pool))]
    stroke = int(rng.choice(STROKES))
    if two_row:
        slots = [(x, y, w, h) for x, y, w, h in TWO_ROW]
        w, ph = 440, PH2
    else:
        geo = SLOTS8 if len(text) == 8 else SLOTS7
        w, ph = geo["w"], PH
        scale = rng.uniform(0.85, 1.0)
        cw = geo["cw"] * rng.uniform(0.85, 1.05)
        ch = CH * rng.uniform(0.85, 1.02)
        centre = w / 2
        slots = [(centre + (x + geo["cw"] / 2 - centre) * scale - cw / 2 + rng.normal(0, 1.0),
                  TOP + (CH - ch) / 2 + rng.normal(0, 1.0), cw, ch) for x in geo["xs"][:len(text)]]
    img = np.zeros((ph, w, 3), np.float32)
    jit = lambda c: np.clip(np.array(c, np.float32) + rng.normal(0, 10, 3), 0, 255)
    if color == "blue":
        img[:] = jit((170, 70, 10) if rng.random() < 0.7 else (150, 55, 20))
        fg, border = jit((250, 250, 250)), (235, 235, 235)
    elif color == "yellow":
        img[:] = jit((0, 190, 245) if rng.random() < 0.7 else (10, 170, 230))
        fg, border = jit((12, 12, 12)), (20, 20, 20)
    elif color == "green":
        top, bot = jit((225, 245, 220)), jit((90, 190, 60))
        t = np.linspace(0, 1, ph, dtype=np.float32)[:, None, None]
        img[:] = top * (1 - t) + bot * t
        fg, border = jit((12, 12, 12)), (40, 40, 40)
    else:
        img[:] = jit((238, 238, 238))
        fg, border = jit((12, 12, 12)), (30, 30, 30)
    bt = int(rng.integers(0, 6))
    if bt:
        cv2.rectangle(img, (4, 4), (w - 5, ph - 5), border, bt)
    if rng.random() < 0.5:  # rivets
        for rx in (w * 0.25, w * 0.75):
            cv2.circle(img, (int(rx), 12), 4, tuple(float(c) * 0.8 for c in img[12, int(rx)]), -1)
    boxes = []
    for k, ch_ in enumerate(text):
        x, y, cw, chh = slots[k]
        x, y = int(round(x)), int(round(y))
        cw, chh = int(round(cw)), int(round(chh))
        face = cjk if any(ord(c) > 127 for c in ch_) else latin
        a = glyph(ch_, cw, chh, face, stroke)[..., None]
        col = fg
        if color == "white" and (ch_ in ("警", "WJ")):
            col = (20, 20, 200)
        region = img[y:y + chh, x:x + cw]
        region[:] = region * (1 - a) + np.array(col, np.float32) * a
        boxes.append((CHARS.index(ch_), x, y, x + cw, y + chh))
    # separator dot between the second and third characters (or the two top characters)
    if rng.random() < 0.85:
        r = int(rng.integers(3, 8))
        if two_row:
            cx, cy = int((slots[0][0] + slots[0][2] + slots[1][0]) / 2), int(slots[0][1] + slots[0][3] / 2)
        else:
            cx, cy = int((slots[1][0] + slots[1][2] + slots[2][0]) / 2), ph // 2
        if rng.random() < 0.7:
            cv2.circle(img, (cx, cy), r, tuple(float(c) for c in fg), -1, cv2.LINE_AA)
        else:
            cv2.rectangle(img, (cx - r, cy - r), (cx + r, cy + r), tuple(float(c) for c in fg), -1)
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
                          flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
    # blend only where the plate lands: elsewhere the mask is 0 and dst stays as it is
    x, y, bw, bh = cv2.boundingRect((mask > 0).view(np.uint8))
    if bw and bh:
        d, m = dst[y:y + bh, x:x + bw], mask[y:y + bh, x:x + bw, None]
        d[:] = (d * (1 - m) + warped[y:y + bh, x:x + bw] * m).astype(dst.dtype)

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
