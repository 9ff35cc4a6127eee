"""Region-character classifier: the first character of a one-row plate, the top-left one
of a two-row plate, read again from a crop around the character detector's box for it.

Small, blurred plates lose the strokes that tell the 31 region characters apart first;
a classifier that sees nothing but that character, at the crop's own resolution, tells
them apart far better than the character detector's class does.

Input binding: 1 x 40 x 24 x 3 floats, RGB 0..255: the character box grown by a quarter
of its width and an eighth of its height on every side, clamped to the plate crop and
stretched to 24 x 40. Output binding: 1 x 31 probabilities, the regions in the character
table's order (indices 36 to 66)."""

import cv2
import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from common import (CHARS, PROVINCES, Timer, class_input, compare, export, fit, generate,
                    out_dir, setup, stack_canvases, write_result)
import augment
import photos
import plates
from plates import photometric, render_plate, warp_into
from train_chars import context

NET_W, NET_H = 24, 40
GROW_X, GROW_Y = 0.25, 0.125  # of the box's width and height, on every side
SEED, STEPS, BATCH = 3901, 6000, 128
TRAIN_N, TEST_N = 60000, 1000
JITTER = 0.08  # the detector's box error, a fraction of the box size per edge


def region_crop(img, box):
    """The classifier's crop of img around box (x1, y1, x2, y2), as the plate reader cuts
    it; None when nothing of it lies in the image."""
    x1, y1, x2, y2 = box
    gx, gy = (x2 - x1) * GROW_X, (y2 - y1) * GROW_Y
    H, W = img.shape[:2]
    a, b = max(0, int(np.floor(x1 - gx))), max(0, int(np.floor(y1 - gy)))
    c, d = min(W, int(np.ceil(x2 + gx))), min(H, int(np.ceil(y2 + gy)))
    if c - a < 2 or d - b < 2:
        return None
    return img[b:d, a:c]


def sample(rng, fonts=None):
    """(classifier input HxWx3 float RGB as uint8, region index): a plate 50 to 140 pixels
    wide drawn on a patch of body or photograph, turned and sheared, mostly blurred."""
    while True:
        plate, _, boxes = render_plate(rng, fonts=fonts)
        if CHARS[boxes[0][0]] in PROVINCES:
            break
    pw = rng.uniform(50, 90) if rng.random() < 0.6 else rng.uniform(50, 140)
    ph = pw * plate.shape[0] / plate.shape[1]
    W, H = int(pw * 1.4) + 8, int(ph * 1.8) + 8
    img = context(rng, W, H)
    _, cboxes = warp_into(img, plate, boxes, W / 2 + rng.uniform(-2, 2), H / 2 + rng.uniform(-2, 2),
                          pw, angle=rng.uniform(-10, 10), shear=rng.uniform(-0.2, 0.2),
                          aspect=rng.uniform(0.8, 1.2))
    if rng.random() < 0.8:
        img[:] = cv2.GaussianBlur(img, (0, 0), rng.uniform(0.6, 2.8)) if rng.random() < 0.8 \
            else augment.blur(img, rng)
    if rng.random() < 0.6:
        img[:] = augment.photometric(img, rng, p_night=0.08)
    else:
        photometric(img, rng)
    cls, x1, y1, x2, y2 = cboxes[0]
    w, h = x2 - x1, y2 - y1
    j = rng.normal(0, JITTER, 4)
    box = (x1 + j[0] * w, y1 + j[1] * h, x2 + j[2] * w, y2 + j[3] * h)
    crop = region_crop(img, box)
    if crop is None:
        crop = img
    x = np.clip(class_input(crop, NET_W, NET_H), 0, 255).astype(np.uint8)
    return x, PROVINCES.index(CHARS[cls])


def sample_heldout(rng):
    return sample(rng, fonts="heldout")


def cbr(cin, cout, stride=1):
    return nn.Sequential(nn.Conv2d(cin, cout, 3, stride, 1, bias=False), nn.BatchNorm2d(cout),
                         nn.ReLU(inplace=True))


class RegionNet(nn.Module):
    def __init__(self, ncls=len(PROVINCES)):
        super().__init__()
        self.body = nn.Sequential(cbr(3, 32), cbr(32, 32, 2), cbr(32, 64), cbr(64, 64, 2),
                                  cbr(64, 128), cbr(128, 128, 2))
        self.fc = nn.Linear(128, ncls)

    def logits(self, x_nchw01):
        return self.fc(F.adaptive_avg_pool2d(self.body(x_nchw01), 1).flatten(1))

    def forward(self, x_nhwc):
        """Export graph: NHWC RGB 0..255 in, probabilities out."""
        return torch.softmax(self.logits(x_nhwc.permute(0, 3, 1, 2) * (1.0 / 255.0)), 1)


def main():
    threads = setup(SEED)
    timer = Timer()
    photos.load(photos.TRAIN_SOURCES)  # once, before the workers fork
    plates.FONT_SET = "chars"  # the character detector's fonts
    plates.draw_inks("chars", "heldout")
    test = generate(sample_heldout, TEST_N, SEED + 1)
    xs, train = stack_canvases(generate(sample, TRAIN_N, SEED))
    ys = torch.tensor([t[1] for t in train])
    gen_s = timer()
    model = RegionNet().to(memory_format=torch.channels_last)

    def loss_of(idx, g):
        x = (xs[idx].permute(0, 3, 1, 2).float() / 255.0).contiguous(
            memory_format=torch.channels_last)
        return F.cross_entropy(model.logits(x), ys[idx])
    fit(model, STEPS, BATCH, TRAIN_N, SEED, loss_of, timer, 250)
    train_s = timer() - gen_s
    model = model.to(memory_format=torch.contiguous_format)
    model.eval()
    path = f"{out_dir()}/region.onnx"
    export(model, torch.zeros(1, NET_H, NET_W, 3), path, "input", ["probs"])
    inputs = [t[0][None].astype(np.float32) for t in test]
    cv_outs, diff = compare(model, path, inputs, ["probs"])
    with torch.no_grad():
        t_ok = sum(int(model(torch.from_numpy(x))[0].argmax()) == t[1] for x, t in zip(inputs, test))
    c_ok = sum(int(o[0][0].argmax()) == t[1] for o, t in zip(cv_outs, test))
    write_result("region", dict(
        engine="region.engine", source="tools/train/train_region.py", seed=SEED, steps=STEPS,
        batch=BATCH, threads=threads, params=sum(p.numel() for p in model.parameters()),
        data_seconds=gen_s, train_seconds=round(train_s, 1), input=[1, NET_H, NET_W, 3],
        outputs={"probs": [1, len(PROVINCES)]},
        heldout=dict(n=TEST_N, metric="top-1 region character, fonts never used in training",
                     pytorch=t_ok / TEST_N, opencv=c_ok / TEST_N, max_rel_diff=diff)))


if __name__ == "__main__":
    main()
