"""The drawing code's quick paths against straightforward versions of the same steps, on
random inputs: they must give the same samples bit for bit, or a retraining would not
reproduce the engines. train_all.sh runs it first; by hand:

    /usr/bin/python3 -m pytest -q tools/train/test_drawing.py"""

import os

import cv2
import numpy as np
import pytest
from PIL import Image, ImageDraw

import augment
import common
import plates


def faces(cjk):
    """The installed faces that draw Latin (cjk False) or CJK characters in some set."""
    out = sorted({f for sets in plates.FONTS.values() for f in sets[1 if cjk else 0]})
    return [f for f in out if os.path.exists(f[0])]


def glyph_reference(text, w, h, face, stroke):
    img = Image.new("L", (460, 260), 0)
    ImageDraw.Draw(img).text((30, 20), text, fill=255, font=plates._font(face, 140 if text == "WJ" else 150))
    a = np.array(img)
    if stroke:
        k = np.ones((abs(stroke) * 2 + 1,) * 2, np.uint8)
        a = cv2.dilate(a, k) if stroke > 0 else cv2.erode(a, k)
    ys, xs = np.nonzero(a > 0)
    a = a[ys.min():ys.max() + 1, xs.min():xs.max() + 1]
    gh, gw = a.shape
    tw = w if gw / gh * h > 0.6 * w else max(4, int(gw / gh * h * 1.3))
    a = cv2.resize(a, (tw, h), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0
    out = np.zeros((h, w), np.float32)
    out[:, (w - tw) // 2:(w - tw) // 2 + tw] = a
    return out


@pytest.mark.parametrize("ahead", [False, True], ids=["lazy", "drawn ahead"])
def test_glyphs_equal_a_fresh_drawing(ahead):
    fs = {cjk: faces(cjk) for cjk in (False, True)}
    assert fs[False] and fs[True], "the plate fonts are not installed"
    plates._inks.clear()
    plates._glyphs.clear()
    if ahead:
        plates.draw_inks("heldout")
    rng = np.random.default_rng(5)
    # the same character in several slot sizes, so later ones come from the kept ink
    for _ in range(150):
        text = plates.CHARS[rng.integers(len(plates.CHARS))]
        pool = fs[ord(text[0]) > 127]
        face = pool[rng.integers(len(pool))]
        stroke = int(rng.choice(plates.STROKES))
        for w, h in rng.integers(4, 120, (3, 2)).tolist():
            got = plates.glyph(text, w, h, face, stroke)
            assert np.array_equal(got, glyph_reference(text, w, h, face, stroke)), (text, w, h, face, stroke)


def warp_reference(dst, plate, boxes, cx, cy, width, angle, shear, aspect):
    """warp_into with the blend over the whole image."""
    ph, pw = plate.shape[:2]
    s = width / pw
    pre = max(1.0, 1.0 / (s * 1.5))
    small = cv2.resize(plate, (max(2, int(pw / pre)), max(2, int(ph / pre))),
                       interpolation=cv2.INTER_AREA) if pre > 1.0 else plate
    sx, sy = small.shape[1] / pw, small.shape[0] / ph
    a = np.deg2rad(angle)
    lin = np.array([[np.cos(a), -np.sin(a)], [np.sin(a), np.cos(a)]]) @ np.array([[1, shear], [0, 1]]) \
        @ np.diag([s, s * aspect])
    off = np.array([cx, cy]) - lin @ np.array([pw / 2, ph / 2])
    m = np.hstack([lin, off[:, None]]) @ np.array([[1 / sx, 0, 0], [0, 1 / sy, 0], [0, 0, 1]])
    H, W = dst.shape[:2]
    warped = cv2.warpAffine(small, m, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT)
    mask = cv2.warpAffine(np.ones(small.shape[:2], np.float32), m, (W, H), flags=cv2.INTER_LINEAR,
                          borderMode=cv2.BORDER_CONSTANT)[..., None]
    dst[:] = (dst * (1 - mask) + warped * mask).astype(dst.dtype)


@pytest.mark.parametrize("dtype", [np.uint8, np.float32])
def test_warp_into_blends_as_over_the_whole_image(dtype):
    rng = np.random.default_rng(7)
    for k in range(200):
        plate, _, boxes = plates.render_plate(rng, fonts="heldout") if k % 10 == 0 else \
            (rng.integers(0, 256, (rng.integers(20, 220), rng.integers(20, 480), 3), dtype=np.uint8), 0, [])
        H, W = rng.integers(30, 400, 2).tolist()
        dst = rng.integers(0, 256, (H, W, 3)).astype(dtype)
        if dtype == np.float32:
            dst += rng.random((H, W, 3), np.float32)
        ref = dst.copy()
        # centres inside, across the border and wholly outside the image
        cx, cy = rng.uniform(-0.5, 1.5) * W, rng.uniform(-0.5, 1.5) * H
        args = (cx, cy, rng.uniform(3, 1.5 * W), rng.uniform(-15, 15), rng.uniform(-0.3, 0.3),
                rng.uniform(0.7, 1.3))
        got = plates.warp_into(dst, plate, boxes, *args)
        warp_reference(ref, plate, boxes, *args)
        assert np.array_equal(dst, ref), (k, H, W, args)
        assert len(got[1]) == len(boxes)


def test_light_equals_the_power_of_every_pixel():
    for seed in range(300):
        rng = np.random.default_rng(seed)
        img = rng.integers(0, 256, (rng.integers(1, 90), rng.integers(1, 90), 3), dtype=np.uint8)
        lo, hi = sorted(rng.uniform(0.2, 2.0, 2).tolist())
        cast = float(rng.uniform(0, 20))
        got = augment.light(img, np.random.default_rng([seed, 1]), lo, hi, cast)
        r = np.random.default_rng([seed, 1])
        f = img.astype(np.float32) / 255.0
        f = np.power(np.clip(f, 0, 1), r.uniform(0.6, 1.6))
        f = f * 255.0 * r.uniform(lo, hi) + r.uniform(-20, 20)
        f = f * (1 + r.normal(0, cast / 255.0, 3)) + r.normal(0, cast * 0.4, 3)
        assert np.array_equal(got, np.clip(f, 0, 255).astype(np.uint8)), seed


def _item(rng):
    return rng.integers(0, 256, (3, 5, 3), dtype=np.uint8), float(rng.random())


@pytest.mark.parametrize("n, cuts, chunk", [(1000, [400], 50), (137, [20, 60], 10), (50, [], 50)])
def test_a_set_drawn_in_parts_is_the_set_drawn_at_once(n, cuts, chunk):
    whole = common.generate(_item, n, 7, chunk=chunk)
    edges = [0] + cuts + [n]
    parts = [s for a, b in zip(edges, edges[1:])
             for s in common.generate(_item, b - a, 7, chunk=chunk, first=a)]
    assert len(parts) == n
    assert all(np.array_equal(a[0], b[0]) and a[1] == b[1] for a, b in zip(whole, parts))
    xs, rest = common.stack_canvases(list(whole))
    assert np.array_equal(xs.numpy(), np.stack([t[0] for t in whole]))
    assert [t[1] for t in rest] == [t[1] for t in whole] and all(t[0] is None for t in rest)


@pytest.mark.parametrize("steps, count", [(20, 3), (14, 7), (12, 1)])
def test_training_in_parts_draws_each_part_once_at_its_share_of_steps(steps, count):
    import torch

    def run(parts):
        seen, calls = [], []
        model = torch.nn.Linear(2, 1)

        def loss_of(idx, g):
            seen.append(idx.tolist())
            return model(torch.ones(1, 2)).sum()
        common.fit(model, steps, 4, 50, 3, loss_of, common.Timer(), steps + 1,
                   parts=parts and (count, lambda p: calls.append((p, len(seen)))))
        return seen, calls
    plain, _ = run(None)
    seen, calls = run(True)
    assert seen == plain  # the same batches as one set of that size
    assert calls == [(p, p * steps // count) for p in range(count)]


def test_parts_that_would_lose_samples_or_steps_are_refused():
    with pytest.raises(ValueError):
        common.generate(_item, 100, 7, chunk=50, first=30)  # not where a chunk starts
    with pytest.raises(ValueError):  # more parts than steps: some would never be drawn
        common.fit(None, 12, 4, 50, 3, None, None, 13, parts=(13, lambda p: None))
