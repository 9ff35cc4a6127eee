"""The bundled demonstration scenes and their ground truth (data/demo/).

Each identity appears in two scenes (another pose, size, place and background), so the
re-identification features can be checked on them too. Half the scenes stand on
photographs, two are lit as at dusk, one identity is given a two-row yellow plate (and
other yellow plates come out two-row by chance: three identities in all), and the last
scene is a photograph with no vehicle at all. Writes scene_NN.jpg and
truth.tsv: one line per vehicle with its box, classes, colour, plate and wheels (a
scene without vehicles has no line)."""

import os

import cv2
import numpy as np

import augment
import photos
from common import CHARS, COLORS, PLATE_COLORS, REPO, SCAN_LABELS, TYPES, VEHICLE_LABELS
import plates
from plates import render_plate
from vehicles import KIND_NAMES, KINDS, _overlap, background, clip_box, draw_vehicle, random_identity

SEED = 5101
N_IDS, N_SCENES = 20, 16
MIN_PLATE_H = 20  # readable plates only; the scene is re-drawn otherwise
TWO_ROW_ID = 7  # a small truck: its yellow plate is always drawn in two rows
DUSK = (12, 13)  # scene indices lit as at dusk
EMPTY = 15  # the scene with no vehicle
# scenes 1 and 3 are read by the command-line test without the two-row option
PLAIN = (0, 2)


def scene_frame(n):
    """Frame size and vehicle count of scene n (the empty scene aside): of every three
    scenes, two 1920 x 1080 with three vehicles and one 1280 x 720 with two. The plates
    scale with the frame (place), so the 1280 x 720 scenes hold the smallest plates."""
    return (1920, 1080, 3) if n % 3 != 2 else (1280, 720, 2)


def plate_zone(box, right):
    """Where draw_vehicle puts the plate: the lower front corner of the box."""
    x1, y1, x2, y2 = box
    L, vh = x2 - x1, y2 - y1
    return (x2 - 0.2 * L, y2 - 0.5 * vh, x2, y2 - 0.1 * vh) if right else \
        (x1, y2 - 0.5 * vh, x1 + 0.2 * L, y2 - 0.1 * vh)


def _touch(a, b):
    return min(a[2], b[2]) > max(a[0], b[0]) and min(a[3], b[3]) > max(a[1], b[1])


def place(rng, W, H, group, photo=False):
    """Draws the vehicles of a group with plates of at least MIN_PLATE_H pixels (at
    1280 wide), little overlap and no plate hidden behind another vehicle, on a drawn
    street or a photograph. Returns (image, annotations) or None."""
    img, hz = background(rng, W, H, photo_p=1.0 if photo else 0.0, texture_p=0.0)
    placed = []
    for ident in group:
        # plate height over vehicle length, as draw_vehicle sizes the plate
        frac = (0.16 if KINDS[ident["kind"]][3] == "car" else 0.13) * 140 / 440
        lmin = MIN_PLATE_H * W / 1280 / frac * 1.05
        for _ in range(300):
            L = min(W * 0.8, lmin * rng.uniform(1.0, 1.35))
            vh = L / ident["aspect"]
            ground = rng.uniform(max(hz + vh * 0.6, H * 0.5), H - 2)
            x0 = rng.uniform(-0.01 * W, W - L)
            box = (x0, ground - vh, x0 + L, ground)
            right = rng.random() < 0.5
            zone = plate_zone(box, right)
            if box[1] > 0 and all(_overlap(box, p[0]) < 0.1 and not _touch(zone, p[0])
                                  and not _touch(p[5], box) for p in placed):
                placed.append((box, ident, ground, L, right, zone))
                break
        else:
            return None
    anns = []
    for box, ident, ground, L, right, _ in sorted(placed, key=lambda p: p[2]):
        anns.append(draw_vehicle(img, ident, box[0], ground, L, right))
        anns[-1]["ident"] = ident
    return img, anns


def main():
    plates.REAL_FORMATS = True  # the scenes' plates are valid plate numbers
    out = os.path.join(REPO, "data", "demo")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(SEED)
    # every kind and every colour at least once
    idents = [random_identity(rng, kind=KIND_NAMES[i % len(KIND_NAMES)], color=COLORS[i % len(COLORS)])
              for i in range(N_IDS)]
    assert KINDS[idents[TWO_ROW_ID]["kind"]][3] != "car"
    idents[TWO_ROW_ID]["plate"] = render_plate(rng, "yellow", two_row=True)
    sizes = [scene_frame(n)[2] for n in range(N_SCENES - 1)] + [0]  # the last scene none
    assert sum(sizes) == 2 * N_IDS
    while True:
        order = list(rng.permutation(N_IDS)) + list(rng.permutation(N_IDS))
        groups, k = [], 0
        for n in sizes:
            groups.append(order[k:k + n])
            k += n
        # an identity must not meet itself in one scene
        if all(len(set(g)) == len(g) for g in groups) and \
                not any(TWO_ROW_ID in groups[n] for n in PLAIN):
            break
    lines = ["scene\tidentity\tx1\ty1\tx2\ty2\tdetector\tscanner\ttype\tcolor\tplate_color"
             "\tpx1\tpy1\tpx2\tpy2\tplate_text\twheels"]
    for n, g in enumerate(groups):
        name = f"scene_{n + 1:02d}.jpg"
        if n == EMPTY:
            # a photograph that the training never saw, with no vehicle in it
            img = photos.photo_patch(rng, 1280, 720, photos.HELDOUT_SOURCES[2:3])
            cv2.imwrite(os.path.join(out, name), img, [cv2.IMWRITE_JPEG_QUALITY, 85])
            continue
        W, H, _ = scene_frame(n)
        drawn = None
        while drawn is None:
            drawn = place(rng, W, H, [idents[i] for i in g], photo=n % 2 == 1)
        img, anns = drawn
        if n in DUSK:
            img = augment.night(img, rng, [a["box"] for a in anns], dark=(0.45, 0.55))
        else:
            # mild light and sensor noise: the body colours must stay what truth.tsv says
            f = img.astype(np.float32) * rng.uniform(0.9, 1.1) + rng.uniform(-10, 10)
            img = np.clip(f + rng.normal(0, 1, f.shape), 0, 255).astype(np.uint8)
        cv2.imwrite(os.path.join(out, name), img, [cv2.IMWRITE_JPEG_QUALITY, 85])
        for a in anns:
            ident_no = next(i for i in g if idents[i] is a["ident"])
            x1, y1, x2, y2 = [int(round(v)) for v in clip_box(a["box"], W, H)]
            p = [int(round(v)) for v in a["plate"]]
            wheels = ";".join(",".join(str(int(round(v))) for v in clip_box(w, W, H)) for w in a["wheels"])
            text = "".join(CHARS[c[0]] for c in a["chars"])
            lines.append("\t".join(map(str, [
                name, ident_no, x1, y1, x2, y2, VEHICLE_LABELS[a["det"]], SCAN_LABELS[a["scan"]],
                TYPES[a["type"]], a["color"], PLATE_COLORS[a["plate_color"]], *p, text, wheels])))
    with open(os.path.join(out, "truth.tsv"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{N_SCENES} scenes, {len(lines) - 1} vehicles in {out}")


if __name__ == "__main__":
    main()
