"""Pieces of the tracking test video (tests/data/tracking/): one empty street and a few
vehicles drawn by the demo renderer as sprites with an alpha channel, plus scene.tsv,
which says where each vehicle drives. The test composes the frames itself (so the video
is not stored), and knows every vehicle's box and plate in every frame.

Run with Debian's /usr/bin/python3 (cv2, numpy, the fonts of tools/train).

The stored pieces were drawn at commit 654d8f7. The renderer has changed since (the demo
models' retraining draws its vehicles and plates differently), so this script now draws
other vehicles and plates from the same seed; the tracking test and its figures belong
to the stored pieces. To redraw those exactly, run this script from that commit:
    git worktree add /tmp/track-sprites 654d8f7
    /usr/bin/python3 /tmp/track-sprites/tools/train/make_track_sprites.py
(it writes into that checkout's tests/data/tracking/)."""

import os

import cv2
import numpy as np

from common import CHARS, REPO
from vehicles import background, draw_vehicle, random_identity

SEED = 1717
W, H = 1280, 720
OUT = os.path.join(REPO, "tests", "data", "tracking")

# id, kind, colour, plate colour, vehicle length (px), facing right, ground line (px),
# x of the box's left edge in frame 0, pixels per frame. Frames are drawn far lane first.
VEHICLES = [
    (1, "bus", "yellow", "yellow", 560, True, 392, -180, 5.0),   # far lane, enters from the left
    (2, "sedan", "red", "blue", 440, True, 545, 60, 3.0),        # stays in view all along
    (3, "suv", "blue", "green", 430, False, 700, 1300, -15.0),   # near lane, enters from the right
    (4, "van", "white", "blue", 420, True, 545, 560, 18.0),      # overtakes 2, leaves to the right
]


def sprite(ident, length, right):
    """The vehicle drawn on black and on white; the difference gives its alpha."""
    aspect = ident["aspect"]
    h = int(length / aspect) + 8
    canvas = (int(length) + 8, h)
    planes = []
    ann = None
    for bg in (0, 255):
        img = np.full((canvas[1], canvas[0], 3), bg, np.uint8)
        ann = draw_vehicle(img, ident, 4, canvas[1] - 4, length, right)
        planes.append(img.astype(np.float32))
    black, white = planes
    alpha = np.clip(1.0 - (white - black).mean(axis=2) / 255.0, 0, 1)
    colour = np.where(alpha[..., None] > 1e-3, black / np.maximum(alpha[..., None], 1e-3), 0)
    bgra = np.dstack([np.clip(colour, 0, 255), alpha * 255]).round().astype(np.uint8)
    return bgra, ann


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(SEED)
    street, _ = background(rng, W, H)
    cv2.imwrite(os.path.join(OUT, "street.jpg"), street, [cv2.IMWRITE_JPEG_QUALITY, 90])
    rows = ["id\tsprite\tbox_x\tbox_y\tbox_w\tbox_h\tplate\tcolor\tground\tx0\tvx"]
    for vid, kind, color, pcol, length, right, ground, x0, vx in VEHICLES:
        ident = random_identity(rng, kind=kind, color=color,
                                plate_mix={"car": ([pcol] * 3, [1, 0, 0]),
                                           "other": ([pcol] * 3, [1, 0, 0])})
        bgra, ann = sprite(ident, length, right)
        name = f"vehicle_{vid}.png"
        cv2.imwrite(os.path.join(OUT, name), bgra, [cv2.IMWRITE_PNG_COMPRESSION, 9])
        bx1, by1, bx2, by2 = [int(round(v)) for v in ann["box"]]
        text = "".join(CHARS[c[0]] for c in ann["chars"])
        # The sprite's box starts 4 px in; the frame puts the box's left edge at x0 + vx * t
        # and the sprite's bottom row (4 px under the ground line) at ground + 4.
        rows.append("\t".join(map(str, [vid, name, bx1, by1, bx2 - bx1, by2 - by1, text, color,
                                        ground, x0, vx])))
    with open(os.path.join(OUT, "scene.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")
    print(f"{len(VEHICLES)} sprites and a street in {OUT}")


if __name__ == "__main__":
    main()
