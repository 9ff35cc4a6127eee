"""Character detector: reads the plate crops that the plate reader cuts out.

Network canvas 192 x 64, one head at stride 8 (192 candidates), 71 classes."""

import cv2
import numpy as np
import torch

from common import (CHARS, Timer, bf16_autocast, bf16_route, compare, crop_rule, export, fit,
                    generate, letterbox, out_dir, setup, stack_canvases, write_result)
from detector import Detector, decode
import augment
import photos
import plates
from photos import photo_patch
from plates import PH as PLATE_H, photometric, render_plate, warp_into
from vehicles import KINDS, background, draw_vehicle, random_identity

NET_W, NET_H = 192, 64
PLATE_W = 440  # the seven-character plates; eight-character ones are a little wider
SCORE_THR, IOU_THR = 0.25, 0.3
SEED, STEPS, BATCH = 1234, 32000, 32
TRAIN_N, TEST_N = 200000, 500
PARTS = 1  # drawn and trained on in parts of TRAIN_N // PARTS crops, one after another


def context(rng, w, h):
    """A patch of painted body around the plate: a colour, a gradient, a few edges; or
    a piece of a photograph."""
    if rng.random() < 0.3:
        return photo_patch(rng, w, h)
    base = rng.uniform(0, 255, 3)
    img = np.empty((h, w, 3), np.float32)
    img[:] = base
    img += np.linspace(-30, 30, h, dtype=np.float32)[:, None, None] * rng.uniform(-1, 1)
    for _ in range(rng.integers(0, 4)):
        y = rng.integers(0, h)
        img[y:y + rng.integers(1, 6)] = rng.uniform(0, 255, 3)
    return np.clip(img, 0, 255).astype(np.uint8)


def on_vehicle(rng, ph):
    """The front of a drawn vehicle around its plate, as the plate reader sees it in a
    scene: lamps, body edges and wheel arches next to the plate. Returns (image, plate
    box, character boxes)."""
    ident = random_identity(rng)
    car = KINDS[ident["kind"]][3] == "car"
    L = ph / ((0.16 if car else 0.13) * PLATE_H / PLATE_W)
    pw = (0.16 if car else 0.13) * L
    W, H = int(pw * 2.4) + 24, int(ph * 5) + 24
    img, _ = background(rng, W, H)
    right = rng.random() < 0.5
    ucx = 1 - 0.5 * pw / L - 0.012
    x0 = W / 2 - (ucx if right else 1 - ucx) * L
    vh = L / ident["aspect"]
    ann = draw_vehicle(img, ident, x0, H / 2 + 0.32 * vh, L, right)
    return img, ann["plate"], ann["chars"]


def sample(rng, fonts=None):
    """One training crop: (canvas RGB float HxWx3, [(cls, x1, y1, x2, y2)], text). The
    loose plates are drawn in fonts (default: plates.FONT_SET), those on vehicles in FONT_SET."""
    # plates in street scenes are mostly small: 14 to 32 pixels tall in half the crops
    ph = rng.uniform(14, 32) if rng.random() < 0.5 else rng.uniform(14, 70)
    mode = rng.random()
    if mode < 0.4:
        img, pbox, cboxes = on_vehicle(rng, ph)
        H, W = img.shape[:2]
    else:
        plate, _, boxes = render_plate(rng, two_row=True if rng.random() < 0.15 else None, fonts=fonts)
        if plate.shape[0] > PLATE_H:
            ph *= rng.uniform(1.2, 1.6)  # two-row plates are taller at the same width
        pw = ph * plate.shape[1] / plate.shape[0]
        if mode < 0.88:
            W, H = int(pw * 2.0) + 24, int(ph * 4) + 24
        else:  # the plate (nearly) fills the image
            W, H = int(pw * rng.uniform(1.0, 1.15)) + 2, int(ph * rng.uniform(1.0, 1.3)) + 2
        img = context(rng, W, H)
        pbox, cboxes = warp_into(img, plate, boxes, W / 2 + rng.uniform(-3, 3),
                                 H / 2 + rng.uniform(-3, 3), pw, angle=rng.uniform(-10, 10),
                                 shear=rng.uniform(-0.2, 0.2), aspect=rng.uniform(0.8, 1.2))
    if rng.random() < 0.6:
        # a blurred scene: out of focus or moving, at the scale the plate is seen
        img[:] = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.6, 2.8)) if rng.random() < 0.8 \
            else augment.blur(img, rng)
    if rng.random() < 0.6:
        img[:] = augment.photometric(img, rng, [pbox], p_night=0.08)
    else:
        photometric(img, rng)
    # the plate detector's box, with the error a detector makes
    x1, y1, x2, y2 = pbox
    bh = y2 - y1
    jx1, jy1, jx2, jy2 = (rng.normal(0, 0.07 * bh, 4)).tolist()
    bx, by = int(x1 + jx1), int(y1 + jy1)
    bw, bhh = int(x2 + jx2) - bx, int(y2 + jy2) - by
    cx, cy, cw, ch = crop_rule(bx, by, bw, bhh, W, H)
    crop = img[cy:cy + ch, cx:cx + cw]
    canvas, ratio, ws, hs = letterbox(crop, NET_W, NET_H)
    objs = []
    for c, a, b, cc, d in cboxes:
        a, b, cc, d = [(v - o) * ratio + s for v, o, s in ((a, cx, ws), (b, cy, hs), (cc, cx, ws), (d, cy, hs))]
        if a >= ws - 2 and cc <= ws + cw * ratio + 2 and b >= hs - 2 and d <= hs + ch * ratio + 2:
            objs.append((c, a, b, cc, d))
    return canvas.astype(np.uint8), objs, "".join(CHARS[c] for c, *_ in cboxes)


def sample_heldout(rng):
    return sample(rng, fonts="heldout")


def read(scores, boxes):
    """Characters left to right; on a two-row plate the short top row first."""
    dets = decode(scores, boxes, 1.0, 0, 0, SCORE_THR, IOU_THR)
    dets.sort(key=lambda d: d[0])
    if len(dets) >= 4:
        hs = sorted(d[3] for d in dets)
        cy = [d[1] + d[3] / 2 for d in dets]
        top = [d for d, y in zip(dets, cy) if y < min(cy) + 0.5 * hs[len(hs) // 2]]
        if 0 < len(top) <= 3 and max(cy) - min(cy) > 0.6 * hs[len(hs) // 2]:
            dets = top + [d for d in dets if d not in top]
    return "".join(CHARS[d[5]] for d in dets)


def main():
    threads = setup(SEED)
    timer = Timer()
    photos.load(photos.TRAIN_SOURCES)  # once, before the workers fork
    plates.FONT_SET = "chars"  # every plate of the training crops, loose or on a vehicle
    plates.draw_inks("chars", "heldout")
    test = generate(sample_heldout, TEST_N, SEED + 1)
    part_n = TRAIN_N // PARTS
    if part_n * PARTS != TRAIN_N:
        raise ValueError(f"TRAIN_N ({TRAIN_N}) must split into {PARTS} equal parts")
    data = dict(seconds=timer())  # the crops of the current part, and the drawing time

    def draw_part(p):
        data.pop("xs", None)
        data.pop("train", None)  # released before the next part is drawn
        t = timer()
        data["xs"], data["train"] = stack_canvases(generate(sample, part_n, SEED, first=p * part_n))
        data["seconds"] += timer() - t
    # region characters (and the CJK marks) count three times: small, many and alike,
    # they are what the model misreads most, blurred above all
    model = Detector(NET_W, NET_H, len(CHARS), [32, 64, 144], [(8, 24, 10 ** 6)], extra8=2,
                     cls_weight=torch.tensor([1.0 if c.isascii() else 3.0 for c in CHARS]))

    def loss_of(idx, g):
        x = data["xs"][idx].permute(0, 3, 1, 2).float() / 255.0
        # bfloat16 autocast: much quicker steps on CPUs with bf16 instructions, and the
        # model reads blurred plates better; weights, optimiser and the exported network
        # stay float32
        with bf16_autocast():
            return model.loss(x, [data["train"][i][1] for i in idx.tolist()])
    fit(model, STEPS, BATCH, part_n, SEED, loss_of, timer, 250, parts=(PARTS, draw_part))
    gen_s = round(data["seconds"], 1)  # sums of tenths
    train_s = timer() - gen_s
    data.clear()
    model.eval()
    path = f"{out_dir()}/char.onnx"
    export(model, torch.zeros(1, NET_H, NET_W, 3), path, "input", ["scores", "boxes"])
    inputs = [t[0][None].astype(np.float32) for t in test]
    cv_outs, diff = compare(model, path, inputs, ["scores", "boxes"])
    with torch.no_grad():
        t_ok = sum(read(*(o[0].numpy() for o in model(torch.from_numpy(x)))) == t[2]
                   for x, t in zip(inputs, test))
    c_ok = sum(read(o[0][0], o[1][0]) == t[2] for o, t in zip(cv_outs, test))
    write_result("char", dict(
        engine="char.engine", source="tools/train/train_chars.py", seed=SEED, steps=STEPS,
        batch=BATCH, threads=threads, params=sum(p.numel() for p in model.parameters()),
        bf16=bf16_route(),
        data_seconds=gen_s, train_seconds=round(train_s, 1),
        input=[1, NET_H, NET_W, 3], outputs={"scores": [1, 192, 71], "boxes": [1, 192, 1, 4]},
        score_threshold=SCORE_THR, iou_threshold=IOU_THR,
        heldout=dict(n=TEST_N, metric="exact plate text, fonts never used in training", pytorch=t_ok / TEST_N,
                     opencv=c_ok / TEST_N, max_rel_diff=diff)))


if __name__ == "__main__":
    main()
