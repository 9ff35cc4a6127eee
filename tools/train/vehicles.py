"""Synthetic road vehicles in side view and road scenes with ground truth.

Every vehicle kind maps onto the library's three tables: detector class (car, bus,
truck), scanner class (nine entries, wheels included) and type class (nine entries).
Shapes are polygons in unit coordinates: u runs from the rear (0) to the front (1),
v from the roof line (0) to the ground (1)."""

import cv2
import numpy as np

from common import COLORS, SCAN_LABELS, TYPES, VEHICLE_LABELS
from photos import clutter, photo_patch, texture
from plates import render_plate, warp_into

# kind: (aspect L/H, wheel radius in H, wheel u positions, detector, scanner, type)
KINDS = {
    "sedan": (3.0, 0.18, (0.19, 0.80), "car", "car", "sedan"),
    "suv": (2.5, 0.20, (0.19, 0.80), "car", "suv", "suv"),
    "mpv": (2.7, 0.17, (0.18, 0.80), "car", "van", "business_car"),
    "van": (2.3, 0.16, (0.17, 0.82), "car", "van", "van"),
    "panel": (2.3, 0.16, (0.17, 0.82), "car", "nowindow", "van"),
    "iveco": (2.0, 0.14, (0.16, 0.82), "car", "iveco", "van"),
    "pickup": (3.0, 0.18, (0.17, 0.80), "truck", "pickup", "small_truck"),
    "small_truck": (2.4, 0.15, (0.18, 0.84), "truck", "truck", "small_truck"),
    "large_truck": (3.4, 0.12, (0.12, 0.25, 0.88), "truck", "truck", "large_truck"),
    "tanker": (3.4, 0.12, (0.12, 0.25, 0.88), "truck", "truck", "tanker"),
    "dump": (2.6, 0.17, (0.14, 0.34, 0.84), "truck", "truck", "construction_truck"),
    "bus": (3.8, 0.12, (0.16, 0.82), "bus", "bus", "bus"),
}
KIND_NAMES = list(KINDS)
TYPE_KINDS = {t: [k for k, v in KINDS.items() if v[5] == t] for t in TYPES}

BODY = {
    "sedan": [(0, .46), (.02, .38), (.22, .35), (.32, .07), (.62, .05), (.78, .33), (.98, .40),
              (1, .55), (1, .82), (0, .82)],
    "suv": [(0, .20), (.03, .06), (.70, .04), (.82, .30), (.98, .36), (1, .50), (1, .82), (0, .82)],
    "mpv": [(0, .16), (.03, .05), (.72, .04), (.90, .30), (1, .42), (1, .82), (0, .82)],
    "van": [(0, .04), (.86, .04), (.97, .30), (1, .40), (1, .84), (0, .84)],
    "panel": [(0, .04), (.86, .04), (.97, .30), (1, .40), (1, .84), (0, .84)],
    "iveco": [(0, .02), (.82, .02), (.88, .36), (1, .50), (1, .86), (0, .86)],
    "pickup": [(0, .40), (.45, .40), (.45, .06), (.72, .06), (.80, .38), (1, .44), (1, .82), (0, .82)],
    "small_truck": [(.72, .10), (.93, .10), (1, .42), (1, .84), (.72, .84)],
    "large_truck": [(.80, .05), (.96, .05), (1, .25), (1, .86), (.80, .86)],
    "tanker": [(.80, .05), (.96, .05), (1, .25), (1, .86), (.80, .86)],
    "dump": [(.70, .08), (.92, .08), (1, .35), (1, .82), (.70, .82)],
    "bus": [(0, .03), (.98, .03), (1, .10), (1, .88), (0, .88)],
}
# extra body parts painted in the body colour
CARGO = {
    "small_truck": [(0, 0), (.70, 0), (.70, .80), (0, .80)],
    "large_truck": [(0, 0), (.78, 0), (.78, .80), (0, .80)],
    "dump": [(0, .10), (.67, .04), (.67, .64), (.08, .64)],
}
WINDOWS = {
    "sedan": [[(.33, .33), (.38, .11), (.49, .10), (.49, .33)],
              [(.51, .33), (.51, .10), (.61, .09), (.73, .33)]],
    "suv": [[(.06, .31), (.06, .10), (.28, .09), (.28, .31)], [(.31, .31), (.31, .09), (.52, .08), (.52, .31)],
            [(.55, .31), (.55, .08), (.68, .08), (.77, .31)]],
    "mpv": [[(.06, .30), (.06, .10), (.26, .09), (.26, .30)], [(.29, .30), (.29, .09), (.50, .08), (.50, .30)],
            [(.53, .30), (.53, .08), (.70, .08), (.85, .30)]],
    "van": [[(.04, .34), (.04, .10), (.24, .10), (.24, .34)], [(.27, .34), (.27, .10), (.48, .10), (.48, .34)],
            [(.51, .34), (.51, .10), (.70, .10), (.70, .34)], [(.73, .34), (.73, .10), (.85, .10), (.93, .34)]],
    "panel": [[(.73, .34), (.73, .10), (.85, .10), (.93, .34)]],
    "iveco": [[(.70, .40), (.70, .10), (.81, .10), (.86, .40)]],
    "pickup": [[(.50, .36), (.50, .11), (.62, .11), (.62, .36)], [(.64, .36), (.64, .11), (.70, .11), (.77, .36)]],
    "small_truck": [[(.76, .40), (.76, .16), (.90, .16), (.96, .40)]],
    "large_truck": [[(.84, .35), (.84, .10), (.95, .10), (.98, .35)]],
    "tanker": [[(.84, .35), (.84, .10), (.95, .10), (.98, .35)]],
    "dump": [[(.74, .36), (.74, .13), (.89, .13), (.96, .36)]],
    "bus": [[(.03 + .115 * i, .42), (.03 + .115 * i, .12), (.13 + .115 * i, .12), (.13 + .115 * i, .42)]
            for i in range(7)] + [[(.86, .55), (.86, .10), (.985, .10), (.985, .55)]],
}


def color_sample(rng, name):
    """A BGR body colour of the named class, drawn from a band around it."""
    j = lambda c, s=12: np.clip(np.array(c, np.float64) + rng.normal(0, s, 3), 0, 255)
    if name == "black":
        return j([28, 28, 30], 6)
    if name == "white":
        return j([236, 236, 234], 6)
    if name == "grey":
        v = rng.uniform(95, 175)
        return j([v + 4, v, v - 2], 4)
    if name == "red":
        return j([35, 35, rng.uniform(150, 215)], 10)
    if name == "blue":
        return j([rng.uniform(140, 210), rng.uniform(50, 110), 25], 10)
    if name == "yellow":
        return j([20, rng.uniform(185, 220), rng.uniform(215, 245)], 8)
    other = [[60, 135, 40], [40, 70, 115], [120, 40, 100], [30, 90, 60]]
    return j(other[rng.integers(len(other))], 12)


# plate colours of small vehicles and of the others, with their shares
PLATE_MIX = {"car": (["blue", "green", "white"], [0.7, 0.25, 0.05]),
             "other": (["yellow", "blue", "white"], [0.75, 0.2, 0.05])}


def random_identity(rng, kind=None, color=None, plate_mix=None):
    """Everything that makes one vehicle look like itself across renders."""
    kind = kind or KIND_NAMES[rng.integers(len(KIND_NAMES))]
    color = color or COLORS[rng.integers(len(COLORS))]
    names, p = (plate_mix or PLATE_MIX)["car" if KINDS[kind][3] == "car" else "other"]
    pcol = names[rng.choice(3, p=p)]
    plate, pci, pboxes = render_plate(rng, pcol)
    return dict(kind=kind, color=color, bgr=color_sample(rng, color),
                aspect=KINDS[kind][0] * rng.uniform(0.92, 1.08),
                wheel=KINDS[kind][1] * rng.uniform(0.92, 1.1),
                tint=np.clip(rng.normal([70, 55, 45], 15), 10, 140),
                rim=rng.uniform(90, 220),
                stripe=(rng.integers(0, 3), rng.uniform(0.45, 0.7), rng.uniform(0, 255, 3)),
                rack=rng.random() < 0.25, tank=rng.uniform(150, 230),
                plate=(plate, pci, pboxes))


def _poly(pts, x0, y0, L, H, right):
    return np.array([[x0 + (u if right else 1 - u) * L, y0 + v * H] for u, v in pts], np.float64)


def _fill(img, pts, col):
    cv2.fillPoly(img, [np.round(pts * 4).astype(np.int32)], tuple(float(c) for c in col),
                 cv2.LINE_AA, shift=2)


def _shade(img, pts, col, rng_hi=0.12):
    """Fill with a body gradient: lighter near the roof, darker near the sill."""
    x1, y1 = np.floor(pts.min(0)).astype(int)
    x2, y2 = np.ceil(pts.max(0)).astype(int) + 1
    xa, ya = max(0, x1), max(0, y1)
    xb, yb = min(img.shape[1], x2), min(img.shape[0], y2)
    if yb <= ya or xb <= xa:
        return
    mask = np.zeros((yb - ya, xb - xa), np.uint8)
    cv2.fillPoly(mask, [np.round((pts - [xa, ya]) * 4).astype(np.int32)], 255, cv2.LINE_AA, shift=2)
    g = np.linspace(1 + rng_hi, 1 - rng_hi, y2 - y1)[ya - y1:yb - y1, None, None]
    sub = img[ya:yb, xa:xb].astype(np.float32)
    a = (mask.astype(np.float32) / 255.0)[..., None]
    shaded = np.clip(np.array(col, np.float32) * g, 0, 255)
    img[ya:yb, xa:xb] = (sub * (1 - a) + shaded * a).astype(np.uint8)


def draw_vehicle(img, ident, x0, ground, L, right=True):
    """Draws the vehicle with its rear-left corner of the box at x0 and wheels on the
    ground line. Returns its annotation: box, wheels, plate and characters (floats)."""
    kind = ident["kind"]
    H = L / ident["aspect"]
    y0 = ground - H
    col = ident["bgr"]
    dark = col * 0.55
    if kind == "tanker":
        tank = _poly([(.02, .10), (.78, .10), (.78, .70), (.02, .70)], x0, y0, L, H, right)
        cv2.rectangle(img, tuple(np.round(tank.min(0)).astype(int)), tuple(np.round(tank.max(0)).astype(int)),
                      (40, 40, 40), -1)
        tx1, ty1 = tank.min(0)
        tx2, ty2 = tank.max(0)
        r = (ty2 - ty1) / 2
        cv2.ellipse(img, (int(tx1 + r * 0.6), int(ty1 + r)), (int(r * 0.6), int(r)), 0, 0, 360,
                    tuple(col), -1, cv2.LINE_AA)
        cv2.ellipse(img, (int(tx2 - r * 0.6), int(ty1 + r)), (int(r * 0.6), int(r)), 0, 0, 360,
                    tuple(col), -1, cv2.LINE_AA)
        _shade(img, np.array([[tx1 + r * 0.6, ty1], [tx2 - r * 0.6, ty1], [tx2 - r * 0.6, ty2],
                              [tx1 + r * 0.6, ty2]]), col, 0.25)
        _fill(img, _poly([(.02, .70), (.80, .70), (.80, .78), (.02, .78)], x0, y0, L, H, right), (35, 35, 35))
    if kind in CARGO:
        cargo = _poly(CARGO[kind], x0, y0, L, H, right)
        _shade(img, cargo, col)
        cv2.polylines(img, [np.round(cargo).astype(np.int32)], True, tuple(dark), max(1, int(L / 300)),
                      cv2.LINE_AA)
        _fill(img, _poly([(0, .78), (.8, .78), (.8, .84), (0, .84)], x0, y0, L, H, right), (35, 35, 35))
    body = _poly(BODY[kind], x0, y0, L, H, right)
    _shade(img, body, col)
    cv2.polylines(img, [np.round(body).astype(np.int32)], True, tuple(dark), max(1, int(L / 300)),
                  cv2.LINE_AA)
    n, v, scol = ident["stripe"]
    for s in range(n):
        vv = v + 0.06 * s
        if kind in CARGO:
            _fill(img, _poly([(0.02, vv), (0.68, vv), (0.68, vv + .03), (0.02, vv + .03)], x0, y0, L, H, right), scol)
        elif kind in ("bus", "van", "panel", "iveco", "suv", "mpv"):
            _fill(img, _poly([(0.02, vv), (0.97, vv), (0.97, vv + .03), (0.02, vv + .03)], x0, y0, L, H, right), scol)
    if kind == "dump":
        for k in range(5):  # hazard stripes on the bumper
            u = 0.72 + 0.05 * k
            _fill(img, _poly([(u, .74), (u + .025, .74), (u + .025, .80), (u, .80)], x0, y0, L, H, right),
                  (20, 200, 240) if k % 2 else (20, 20, 20))
    for w in WINDOWS[kind]:
        pts = _poly(w, x0, y0, L, H, right)
        _fill(img, pts, ident["tint"])
        hl = pts.copy()
        hl[:, 1] = pts[:, 1].min() + (pts[:, 1] - pts[:, 1].min()) * 0.35
        _fill(img, hl, np.clip(ident["tint"] + 45, 0, 255))
    if ident["rack"] and kind in ("suv", "mpv", "van", "sedan"):
        top = min(v for _, v in BODY[kind][:3]) - 0.03
        _fill(img, _poly([(.15, top), (.65, top), (.65, top + .03), (.15, top + .03)], x0, y0, L, H, right), (40, 40, 40))
    # lamps
    _fill(img, _poly([(.975, .45), (1, .45), (1, .53), (.975, .53)], x0, y0, L, H, right), (200, 240, 250))
    _fill(img, _poly([(0, .48), (.02, .48), (.02, .56), (0, .56)], x0, y0, L, H, right), (30, 30, 210))
    wheels = []
    r = ident["wheel"] * H
    for u in KINDS[kind][2]:
        cx = x0 + (u if right else 1 - u) * L
        cy = ground - r
        cv2.circle(img, (int(round(cx * 4)), int(round(cy * 4))), int(round(r * 4)), (22, 22, 22), -1,
                   cv2.LINE_AA, shift=2)
        cv2.circle(img, (int(round(cx * 4)), int(round(cy * 4))), int(round(r * 0.58 * 4)),
                   (ident["rim"],) * 3, -1, cv2.LINE_AA, shift=2)
        cv2.circle(img, (int(round(cx)), int(round(cy))), max(1, int(r * 0.18)), (60, 60, 60), -1, cv2.LINE_AA)
        wheels.append((cx - r, cy - r, cx + r, cy + r))
    # the plate on the front bumper, facing the camera
    plate, pci, pboxes = ident["plate"]
    pw = 0.16 * L if KINDS[kind][3] == "car" else 0.13 * L
    ucx = 1 - 0.5 * pw / L - 0.012
    pcx = x0 + (ucx if right else 1 - ucx) * L
    pcy = y0 + 0.68 * H
    pbox, cboxes = warp_into(img, plate, pboxes, pcx, pcy, pw)
    top = 0.0 if kind in CARGO or kind == "tanker" else min(v for _, v in BODY[kind])
    box = (x0, y0 + top * H, x0 + L, ground)
    return dict(box=box, wheels=wheels, plate=pbox, plate_color=pci, chars=cboxes,
                kind=kind, color=ident["color"], det=VEHICLE_LABELS.index(KINDS[kind][3]),
                scan=SCAN_LABELS.index(KINDS[kind][4]), type=TYPES.index(KINDS[kind][5]))


def background(rng, W, H, photo_p=0.45, texture_p=0.1):
    """A photograph (often with a road surface below its horizon), a texture, or a drawn
    street: sky, buildings, asphalt with lane marks. Returns (image, horizon y)."""
    hz = int(H * rng.uniform(0.22, 0.42))
    r = rng.random()
    if r < photo_p + texture_p:
        img = photo_patch(rng, W, H) if r < photo_p else texture(rng, W, H)
        if rng.random() < 0.5:
            road = rng.uniform(50, 140)
            g = np.linspace(road - 10, road + 15, H - hz)[:, None, None] + rng.normal(0, 6, (H - hz, W, 1))
            a = rng.uniform(0.6, 1.0)
            img[hz:] = np.clip(img[hz:] * (1 - a) + g * a, 0, 255).astype(np.uint8)
        if rng.random() < 0.3:
            clutter(rng, img, int(rng.integers(1, 8)))
        return img, hz
    img = np.empty((H, W, 3), np.uint8)
    sky = np.array([rng.uniform(170, 240), rng.uniform(150, 215), rng.uniform(110, 190)])
    img[:hz] = np.clip(sky - np.linspace(0, 50, hz)[:, None], 0, 255)[:, None, :]
    x = 0
    while x < W:
        bw = int(rng.uniform(0.05, 0.18) * W)
        bh = int(rng.uniform(0.3, 1.0) * hz)
        c = rng.uniform(70, 200, 3)
        cv2.rectangle(img, (x, hz - bh), (x + bw, hz), tuple(c), -1)
        for wy in range(hz - bh + 6, hz - 6, max(6, bh // 6)):
            for wx in range(x + 4, x + bw - 6, max(8, bw // 5)):
                cv2.rectangle(img, (wx, wy), (wx + max(2, bw // 12), wy + max(2, bh // 14)), tuple(c * 0.6), -1)
        x += bw
    road = rng.uniform(70, 125)
    g = np.linspace(road - 10, road + 15, H - hz)[:, None, None]
    img[hz:] = np.clip(g + rng.normal(0, 1, 3), 0, 255).astype(np.uint8)
    noise = rng.normal(0, 6, (H - hz, W, 1))
    img[hz:] = np.clip(img[hz:] + noise, 0, 255).astype(np.uint8)
    for k in range(1, 4):
        y = hz + int((H - hz) * k / 4)
        for xs in range(int(rng.uniform(0, 80)), W, 160):
            cv2.rectangle(img, (xs, y), (xs + 80, y + max(2, H // 200)), (220, 220, 220), -1)
    for _ in range(rng.integers(0, 5)):  # trees along the kerb
        tx, tr = rng.integers(0, W), int(rng.uniform(0.03, 0.08) * H)
        cv2.rectangle(img, (tx - tr // 6, hz - tr), (tx + tr // 6, hz + tr // 2), (30, 60, 90), -1)
        cv2.circle(img, (tx, hz - tr), tr, tuple(rng.uniform([20, 90, 20], [70, 160, 80])), -1)
    return img, hz


def scene(rng, W, H, n_max=4, scale=(0.25, 0.8), idents=None, plate_mix=None):
    """A road scene with up to n_max vehicles that overlap little. Returns (image,
    annotations in drawing order)."""
    img, hz = background(rng, W, H)
    placed = []
    n = len(idents) if idents else rng.integers(1, n_max + 1)
    tries = 0
    while len(placed) < n and tries < 60:
        tries += 1
        ident = idents[len(placed)] if idents else random_identity(rng, plate_mix=plate_mix)
        ground = rng.uniform(hz + 0.35 * (H - hz), H - 2)
        depth = (ground - hz) / (H - hz)
        L = W * rng.uniform(*scale) * (0.45 + 0.55 * depth) * (1.25 if ident["kind"] in ("bus", "large_truck", "tanker") else 1.0)
        L = min(L, W * 0.95)
        x0 = rng.uniform(-0.02 * W, W - L * 0.98)
        Hh = L / ident["aspect"]
        box = (x0, ground - Hh, x0 + L, ground)
        if box[1] < 0 or any(_overlap(box, p[0]) > 0.12 for p in placed):
            continue
        placed.append((box, ident, ground, L, rng.random() < 0.5))
    placed.sort(key=lambda p: p[2])  # far (higher) vehicles first
    anns = []
    for box, ident, ground, L, right in placed:
        anns.append(draw_vehicle(img, ident, box[0], ground, L, right))
        anns[-1]["ident"] = ident
    return img, anns


def _overlap(a, b):
    ix = max(0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    small = min((a[2] - a[0]) * (a[3] - a[1]), (b[2] - b[0]) * (b[3] - b[1]))
    return ix * iy / small if small > 0 else 0


def clip_box(b, W, H):
    return (max(0, b[0]), max(0, b[1]), min(W, b[2]), min(H, b[3]))


def vehicle_crop(rng, ident, small=False, jitter=0.06, right=None, margin=0.0, flat_p=0.0):
    """One vehicle on a background, cut out the way a detector box would cut it, with up
    to margin (share of the box) more on every side. With probability flat_p the
    background is a flat colour of another colour class than the body. Returns the BGR
    crop; small draws it at a size near the classifiers' inputs."""
    L = rng.uniform(100, 240) if small else rng.uniform(160, 420)
    H = L / ident["aspect"]
    W, Hs = int(L * 1.9), int(H * 2.6)
    img, hz = background(rng, W, Hs)
    if rng.random() < flat_p:
        others = [c for c in COLORS if c != ident["color"]]
        img[:] = color_sample(rng, others[rng.integers(len(others))]).astype(np.uint8)
        img[:] = np.clip(img + rng.normal(0, 8, img.shape), 0, 255).astype(np.uint8)
    ground = Hs * rng.uniform(0.75, 0.9)
    x0 = (W - L) / 2
    right = rng.random() < 0.5 if right is None else right
    ann = draw_vehicle(img, ident, x0, ground, L, right)
    x1, y1, x2, y2 = ann["box"]
    bw, bh = x2 - x1, y2 - y1
    j = rng.normal(0, jitter, 4) + rng.uniform(0, margin, 4) * [-1, 1, -1, 1]
    x1, x2 = x1 + j[0] * bw, x2 + j[1] * bw
    y1, y2 = y1 + j[2] * bh, y2 + j[3] * bh
    x1, y1, x2, y2 = clip_box((x1, y1, x2, y2), W, Hs)
    return img[int(y1):int(y2), int(x1):int(x2)].copy()
