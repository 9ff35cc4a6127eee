"""Scene-level detectors on synthetic road scenes: the vehicle detector (car, bus,
truck), the part scanner (nine classes with wheels) and the plate detector (four
plate colours).

usage: train_scene_detectors.py vehicle|scanner|plate"""

import functools
import sys

import cv2
import numpy as np
import torch

from common import (PLATE_COLORS, SCAN_LABELS, VEHICLE_LABELS, Timer, compare, export, fit,
                    generate, letterbox, out_dir, setup, stack_canvases, write_result)
from augment import geometric, occlude, photometric
from detector import Detector, decode, iou
import photos
from photos import negative
import plates
from plates import render_plate, warp_into
from vehicles import background, clip_box, scene

TASKS = {
    # canvas, labels, widths, heads (stride, anchor, max side), thresholds, seed, steps
    "vehicle": dict(net=(384, 224), labels=VEHICLE_LABELS, widths=[16, 32, 48, 64, 96],
                    heads=[(16, 64, 110), (32, 160, 10 ** 6)], score=0.4, iou=0.45,
                    seed=2101, steps=8000, batch=16, train_n=8000, engine="vehicle"),
    "scanner": dict(net=(384, 224), labels=SCAN_LABELS, widths=[16, 32, 48, 64, 96],
                    heads=[(8, 20, 40), (16, 64, 110), (32, 160, 10 ** 6)], score=0.4, iou=0.45,
                    seed=2202, steps=4500, batch=16, train_n=5000, engine="scan"),
    "plate": dict(net=(512, 288), labels=PLATE_COLORS, widths=[16, 32, 48, 64, 96],
                  heads=[(8, 24, 44), (16, 64, 120), (32, 192, 10 ** 6)], score=0.4, iou=0.3,
                  seed=2303, steps=6000, batch=12, train_n=6000, engine="plate"),
}
TEST_N = 200
PLATE_MIX = {"car": (["blue", "green", "white"], [0.45, 0.3, 0.25]),
             "other": (["yellow", "blue", "white"], [0.5, 0.25, 0.25])}
# plates lower than this (scene pixels) are too small to read and left out of the figures
MIN_H = {"vehicle": 0, "scanner": 0, "plate": 20}


def objects(task, anns):
    out = []
    for a in anns:
        if task == "vehicle":
            out.append((a["det"],) + tuple(a["box"]))
        elif task == "scanner":
            out.append((a["scan"],) + tuple(a["box"]))
            out += [(SCAN_LABELS.index("wheel"),) + tuple(w) for w in a["wheels"]]
        else:
            out.append((a["plate_color"],) + tuple(a["plate"]))
    return out


def pasted_plates(rng):
    """Plates alone on a background, 40 to 400 pixels wide in a 1280-wide frame, or one
    plate filling the whole image. Returns (image, [(colour, x1, y1, x2, y2)])."""
    if rng.random() < 0.3:
        plate, c, _ = render_plate(rng)
        ph, pw = plate.shape[:2]
        m = rng.uniform(0, 0.12, 4) * [pw, ph, pw, ph]
        W, H = int(pw + m[0] + m[2]), int(ph + m[1] + m[3])
        img = background(rng, W, H)[0]
        box, _ = warp_into(img, plate, [], m[0] + pw / 2, m[1] + ph / 2, pw,
                           angle=rng.uniform(-3, 3))
        s = rng.uniform(0.15, 1.2)
        img = cv2.resize(img, (max(8, int(W * s)), max(8, int(H * s))), interpolation=cv2.INTER_AREA)
        return img, [(c,) + tuple(v * s for v in box)]
    W, H = 1280, 720
    img = background(rng, W, H)[0]
    objs = []
    for _ in range(rng.integers(1, 4)):
        plate, c, _ = render_plate(rng)
        w = rng.uniform(40, 400)
        h = w * plate.shape[0] / plate.shape[1]
        cx, cy = rng.uniform(w / 2, W - w / 2), rng.uniform(h / 2 + 2, H - h / 2 - 2)
        if any(abs(cx - (o[1] + o[3]) / 2) < (w + o[3] - o[1]) / 2 + 4 and
               abs(cy - (o[2] + o[4]) / 2) < (h + o[4] - o[2]) / 2 + 4 for o in objs):
            continue
        box, _ = warp_into(img, plate, [], cx, cy, w, angle=rng.uniform(-8, 8),
                           shear=rng.uniform(-0.1, 0.1), aspect=rng.uniform(0.9, 1.1))
        objs.append((c,) + tuple(box))
    return img, objs


def make(task, rng, full_size=False):
    """A scene letterboxed onto the canvas: (canvas RGB float, objects on the canvas,
    objects in scene pixels, letterbox, image). Training scenes (not full_size) vary
    backgrounds, lighting, blur, noise, compression, rotation and perspective, and hold
    images with no vehicle."""
    cfg = TASKS[task]
    nw, nh = cfg["net"]
    if full_size:
        W, H = (1280, 720) if rng.random() < 0.5 else (1920, 1080)
    else:
        s = rng.uniform(1.0, 2.6 if task == "plate" else 2.0)
        W = int(nw * s)
        H = int(W * rng.uniform(0.5, 0.75))
    mode = rng.random() if not full_size else 1.0
    if mode < (0.12 if task == "plate" else 0.2):
        img, objs = negative(rng, W, H), []
    elif task == "plate" and mode < 0.35:
        img, objs = pasted_plates(rng)
    else:
        # the plate detector sees the rarer colours more often than they occur
        img, anns = scene(rng, W, H, plate_mix=PLATE_MIX if task == "plate" and not full_size else None)
        objs = objects(task, anns)
        if task == "plate" and not full_size and rng.random() < 0.45:
            # a vehicle cut out by a detector box, as the command-line analysis does
            a = anns[rng.integers(len(anns))]
            x1, y1, x2, y2 = a["box"]
            j = rng.normal(0, 0.05, 4) * [x2 - x1, y2 - y1, x2 - x1, y2 - y1]
            x1, y1, x2, y2 = [int(v) for v in clip_box((x1 + j[0], y1 + j[1], x2 + j[2], y2 + j[3]), W, H)]
            img = img[y1:y2, x1:x2]
            # plates whose centre lies in the crop, clipped to it
            objs = [(c, max(p1, x1) - x1, max(q1, y1) - y1, min(p2, x2) - x1, min(q2, y2) - y1)
                    for c, p1, q1, p2, q2 in objs if x1 <= (p1 + p2) / 2 < x2 and y1 <= (q1 + q2) / 2 < y2]
    if not full_size:
        if task != "plate" and objs:
            occlude(img, rng, [o for o in objs if task != "scanner" or o[0] != SCAN_LABELS.index("wheel")], 0.2)
        if rng.random() < 0.3:
            img, objs = geometric(img, objs, rng)
        img = photometric(img, rng, [o[1:] for o in objs])
    canvas, ratio, ws, hs = letterbox(img, nw, nh)
    on_canvas = [(c, x1 * ratio + ws, y1 * ratio + hs, x2 * ratio + ws, y2 * ratio + hs)
                 for c, x1, y1, x2, y2 in objs]
    return canvas.astype(np.uint8), on_canvas, objs, (ratio, ws, hs), img


def make_train(task, rng):
    return make(task, rng)[:2]


def make_test(task, rng):
    return make(task, rng, full_size=True)[:4]


def evaluate(dets_per_image, truths, min_h=0):
    """Recall and precision at IoU 0.5 (any class), and class accuracy of matches.
    Objects lower than min_h pixels are left out: finding them or not counts nothing."""
    tp = fp = n_true = cls_ok = 0
    for dets, objs in zip(dets_per_image, truths):
        gts = [(x1, y1, x2 - x1, y2 - y1, c) for c, x1, y1, x2, y2 in objs if y2 - y1 >= min_h]
        small = [(x1, y1, x2 - x1, y2 - y1) for c, x1, y1, x2, y2 in objs if y2 - y1 < min_h]
        n_true += len(gts)
        used = set()
        for d in dets:
            if any(iou(d, s) >= 0.3 for s in small):
                continue
            best, bi = 0.5, -1
            for i, g in enumerate(gts):
                v = iou(d, g)
                if i not in used and v >= best:
                    best, bi = v, i
            if bi >= 0:
                used.add(bi)
                tp += 1
                cls_ok += d[5] == gts[bi][4]
            else:
                fp += 1
    return dict(recall=tp / max(1, n_true), precision=tp / max(1, tp + fp),
                class_accuracy=cls_ok / max(1, tp), objects=n_true)


def main(task):
    cfg = TASKS[task]
    threads = setup(cfg["seed"])
    timer = Timer()
    nw, nh = cfg["net"]
    photos.load(photos.TRAIN_SOURCES)  # once, before the workers fork
    plates.draw_inks("train")
    train = generate(functools.partial(make_train, task), cfg["train_n"], cfg["seed"])
    test = generate(functools.partial(make_test, task), TEST_N, cfg["seed"] + 1, chunk=20)
    gen_s = timer()
    xs, train = stack_canvases(train)
    boxes = [t[1] for t in train]
    del train
    # channels-last activations and weights: on two cores the steps run 7 to 22 % quicker
    # than in the planar layout (oneDNN's convolutions on these narrow layers)
    model = Detector(nw, nh, len(cfg["labels"]), cfg["widths"], cfg["heads"]).to(
        memory_format=torch.channels_last)
    steps, batch = cfg["steps"], cfg["batch"]

    def loss_of(idx, g):
        x = xs[idx].permute(0, 3, 1, 2).float()
        # brightness and contrast jitter
        x = (x * (0.75 + 0.5 * torch.rand(batch, 1, 1, 1, generator=g))
             + 30 * (torch.rand(batch, 1, 1, 1, generator=g) - 0.5)).clamp(0, 255) / 255.0
        # half the images mirrored: the letterbox is centred, so a box mirrors about nw
        flip = (torch.rand(batch, generator=g) < 0.5).tolist()
        x = torch.stack([im.flip(-1) if f else im for im, f in zip(x, flip)]).contiguous(
            memory_format=torch.channels_last)
        objs = [[(c, nw - x2, y1, nw - x1, y2) for c, x1, y1, x2, y2 in boxes[i]] if f else boxes[i]
                for i, f in zip(idx.tolist(), flip)]
        return model.loss(x, objs)
    fit(model, steps, batch, len(boxes), cfg["seed"], loss_of, timer, 250)
    train_s = timer() - gen_s
    model.to(memory_format=torch.contiguous_format).eval()
    path = f"{out_dir()}/{cfg['engine']}.onnx"
    export(model, torch.zeros(1, nh, nw, 3), path, "input", ["scores", "boxes"])
    inputs = [t[0][None].astype(np.float32) for t in test]
    cv_outs, diff = compare(model, path, inputs, ["scores", "boxes"])
    truths = [t[2] for t in test]
    with torch.no_grad():
        t_dets = []
        for x, t in zip(inputs, test):
            s, b = model(torch.from_numpy(x))
            t_dets.append(decode(s[0].numpy(), b[0].numpy(), *t[3], cfg["score"], cfg["iou"]))
    c_dets = [decode(o[0][0], o[1][0], *t[3], cfg["score"], cfg["iou"]) for o, t in zip(cv_outs, test)]
    n = sum(p.numel() for p in model.parameters())
    ncand = sum((nw // s) * (nh // s) for s, _, _ in cfg["heads"])
    write_result(cfg["engine"], dict(
        engine=cfg["engine"] + ".engine", source=f"tools/train/train_scene_detectors.py {task}",
        seed=cfg["seed"], steps=steps, batch=batch, threads=threads, params=n,
        data_seconds=gen_s, train_seconds=round(train_s, 1), input=[1, nh, nw, 3],
        outputs={"scores": [1, ncand, len(cfg["labels"])], "boxes": [1, ncand, 1, 4]},
        score_threshold=cfg["score"], iou_threshold=cfg["iou"],
        heldout=dict(n=TEST_N, metric="recall/precision at IoU 0.5 on 1280x720 and 1920x1080 scenes",
                     min_height=MIN_H[task],
                     pytorch=evaluate(t_dets, truths, MIN_H[task]),
                     opencv=evaluate(c_dets, truths, MIN_H[task]),
                     max_rel_diff=diff)))


if __name__ == "__main__":
    main(sys.argv[1])
