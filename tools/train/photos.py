"""Photographs, textures and drawn clutter: scene backgrounds and images with no vehicle.

The training photographs come from Debian's wallpaper packages (see TRAIN_SOURCES; their
licences are listed in data/demo/manifest.json). The held-out photographs of the
evaluation come from another package (HELDOUT_SOURCES) and are never used in training.
Files that fail to decode, or that show vehicles by their name, are skipped."""

import glob
import os

import cv2
import numpy as np

# (package, glob of its image files, licence as its copyright file states it)
TRAIN_SOURCES = [
    ("mate-backgrounds", "/usr/share/backgrounds/mate/*/*.jpg", "GPL-2+, CC-BY-SA-4.0 (debian/copyright)"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/*/*.png", "GPL-2+, CC-BY-SA-4.0 (debian/copyright)"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/*/contents/images/1920x1080.*",
     "GPL-2+ (debian/copyright)"),
    ("ukui-wallpapers, lomiri-wallpapers", "/usr/share/backgrounds/*.jpg",
     "CC-BY-SA-3.0; CC-BY-4.0, CC-BY-SA-3.0/4.0, CC0-1.0 (debian/copyright)"),
    ("ukui-wallpapers, lomiri-wallpapers", "/usr/share/backgrounds/*.png",
     "CC-BY-SA-3.0; CC-BY-4.0, CC-BY-SA-3.0/4.0, CC0-1.0 (debian/copyright)"),
    ("gnome-backgrounds", "/usr/share/backgrounds/gnome/*.webp", "CC-BY-SA-3.0 (debian/copyright)"),
]
# scikit-image's sample photographs: the held-out no-vehicle images (not the motorcycle,
# rocket or any other vehicle)
HELDOUT_SOURCES = [
    ("python3-skimage", "/usr/lib/python3/dist-packages/skimage/data/" + n, "CC0 or public domain, as skimage/data/_fetchers.py states per image")
    for n in ("astronaut.png", "chelsea.png", "coffee.png", "camera.png", "coins.png", "horse.png",
              "text.png", "brick.png", "grass.png", "gravel.png", "hubble_deep_field.jpg", "retina.jpg",
              "ihc.png")
]
SKIP_WORDS = ("city", "car", "bus", "truck", "train", "bike", "motor", "rocket", "plane", "ship", "boat")
MAX_SIDE = 960
# the photographs drawn when a caller names none; the evaluation switches to HELDOUT_SOURCES
ACTIVE = None

_cache = {}


def files(sources):
    out = []
    for _, pattern, _ in sources:
        for p in sorted(glob.glob(pattern)):
            name = os.path.basename(os.path.dirname(os.path.dirname(p))) + os.path.basename(p)
            if not any(w in name.lower() for w in SKIP_WORDS) and p not in out:
                out.append(p)
    return out


def load(sources):
    """The decoded photographs (BGR, at most MAX_SIDE on the long side), in a fixed order."""
    key = tuple(s[1] for s in sources)
    if key not in _cache:
        imgs = []
        for p in files(sources):
            img = cv2.imread(p, cv2.IMREAD_COLOR)
            if img is None or min(img.shape[:2]) < 64:
                continue
            s = MAX_SIDE / max(img.shape[:2])
            if s < 1:
                img = cv2.resize(img, None, fx=s, fy=s, interpolation=cv2.INTER_AREA)
            imgs.append(img)
        if not imgs:
            raise SystemExit("no photographs found: install " + ", ".join(sorted({s[0] for s in sources})))
        _cache[key] = imgs
    return _cache[key]


def photo_patch(rng, W, H, sources=None):
    """A random crop of a random photograph, resized to W x H, maybe mirrored."""
    imgs = load(sources or ACTIVE or TRAIN_SOURCES)
    img = imgs[rng.integers(len(imgs))]
    h, w = img.shape[:2]
    s = rng.uniform(0.35, 1.0)
    cw, ch = max(16, int(w * s)), max(16, int(w * s * H / W))
    if ch > h:
        ch, cw = h, max(16, int(h * W / H))
    cw = min(cw, w)
    x, y = rng.integers(0, w - cw + 1), rng.integers(0, h - ch + 1)
    out = cv2.resize(img[y:y + ch, x:x + cw], (W, H), interpolation=cv2.INTER_LINEAR)
    return out[:, ::-1].copy() if rng.random() < 0.5 else out


def texture(rng, W, H):
    """Random texture: smoothed noise in a few colours, stripes or a checker."""
    k = rng.integers(3)
    if k == 0:
        s = rng.integers(2, 40)
        small = rng.uniform(0, 255, (max(1, H // s), max(1, W // s), 3)).astype(np.float32)
        img = cv2.resize(small, (W, H), interpolation=cv2.INTER_CUBIC if rng.random() < 0.5 else cv2.INTER_NEAREST)
    elif k == 1:
        a, b = rng.uniform(0, 255, 3), rng.uniform(0, 255, 3)
        period = rng.uniform(6, 120)
        ang = rng.uniform(0, np.pi)
        yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
        t = (np.sin((xx * np.cos(ang) + yy * np.sin(ang)) * 2 * np.pi / period) > 0)[..., None]
        img = np.where(t, a, b).astype(np.float32)
    else:
        img = np.empty((H, W, 3), np.float32)
        img[:] = rng.uniform(0, 255, 3)
    img += rng.normal(0, rng.uniform(0, 25), img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def clutter(rng, img, n=None):
    """Draws random shapes, lines and text onto img in place."""
    H, W = img.shape[:2]
    for _ in range(rng.integers(3, 25) if n is None else n):
        col = tuple(float(c) for c in rng.uniform(0, 255, 3))
        k = rng.integers(5)
        x, y = int(rng.integers(0, W)), int(rng.integers(0, H))
        s = int(rng.uniform(0.02, 0.3) * min(W, H)) + 2
        if k == 0:
            cv2.rectangle(img, (x, y), (x + s, y + int(s * rng.uniform(0.3, 2))), col, -1 if rng.random() < 0.6 else 2)
        elif k == 1:
            cv2.circle(img, (x, y), s // 2, col, -1 if rng.random() < 0.6 else 2, cv2.LINE_AA)
        elif k == 2:
            cv2.line(img, (x, y), (int(rng.integers(0, W)), int(rng.integers(0, H))), col, int(rng.integers(1, 6)), cv2.LINE_AA)
        elif k == 3:
            pts = np.stack([rng.integers(0, W, 5), rng.integers(0, H, 5)], 1).astype(np.int32)
            cv2.fillPoly(img, [pts], col, cv2.LINE_AA)
        else:
            txt = "".join(chr(c) for c in rng.integers(48, 91, rng.integers(2, 9)))
            cv2.putText(img, txt, (x, y), int(rng.integers(0, 8)), rng.uniform(0.5, 3), col, int(rng.integers(1, 5)))
    return img


def negative(rng, W, H):
    """An image with no vehicle: mostly a photograph, else a texture, with clutter."""
    r = rng.random()
    img = photo_patch(rng, W, H) if r < 0.7 else texture(rng, W, H)
    if rng.random() < 0.4:
        clutter(rng, img)
    return img
