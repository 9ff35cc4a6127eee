"""Photometric and geometric changes of whole images, with their boxes moved along.

Every function draws from the numpy Generator it is given, so a seed fixes the result."""

import cv2
import numpy as np


def light(img, rng, lo=0.3, hi=1.7, cast=18.0):
    """Brightness, contrast, colour cast and gamma on a uint8 BGR image (new array)."""
    g = rng.uniform(0.6, 1.6)
    # the gamma curve through a table of the 256 levels: the same values as the power
    # of every pixel, at a fraction of the cost
    f = np.power(np.arange(256, dtype=np.float32) / 255.0, g)[img]
    f = f * 255.0 * rng.uniform(lo, hi) + rng.uniform(-20, 20)
    f = f * (1 + rng.normal(0, cast / 255.0, 3)) + rng.normal(0, cast * 0.4, 3)
    return np.clip(f, 0, 255).astype(np.uint8)


def night(img, rng, boxes=(), dark=(0.15, 0.45)):
    """Dusk or night: dark, blue-shifted, with headlight glows near some vehicle boxes."""
    f = img.astype(np.float32) * rng.uniform(*dark)
    f = f * np.array([1.15, 1.0, 0.85], np.float32) + rng.uniform(0, 12)
    H, W = img.shape[:2]
    glow = np.zeros((H, W), np.float32)
    for b in boxes:
        if rng.random() < 0.6:
            x1, y1, x2, y2 = b
            cx = x2 - 0.03 * (x2 - x1) if rng.random() < 0.5 else x1 + 0.03 * (x2 - x1)
            cy = y1 + 0.55 * (y2 - y1)
            r = max(2, int(0.08 * (y2 - y1)))
            cv2.circle(glow, (int(cx), int(cy)), r, 1.0, -1, cv2.LINE_AA)
    if glow.any():
        k = int(max(3, min(H, W) * 0.03)) | 1
        glow = cv2.GaussianBlur(glow, (0, 0), k)
        glow = glow / max(1e-6, glow.max())
        f = f + glow[..., None] * np.array([200, 230, 255], np.float32)
    return np.clip(f, 0, 255).astype(np.uint8)


def blur(img, rng, sigma_max=2.0):
    if rng.random() < 0.5:
        return cv2.GaussianBlur(img, (0, 0), rng.uniform(0.3, sigma_max))
    n = int(rng.integers(3, 10))
    k = np.zeros((n, n), np.float32)
    a = rng.uniform(0, np.pi)
    c = (n - 1) / 2
    cv2.line(k, (int(c - c * np.cos(a)), int(c - c * np.sin(a))), (int(c + c * np.cos(a)), int(c + c * np.sin(a))), 1.0, 1)
    return cv2.filter2D(img, -1, k / max(1.0, k.sum()))


def noise(img, rng, sigma_max=14.0):
    f = img.astype(np.float32) + rng.normal(0, rng.uniform(1, sigma_max), img.shape)
    return np.clip(f, 0, 255).astype(np.uint8)


def jpeg(img, rng, lo=20, hi=95):
    ok, buf = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, int(rng.integers(lo, hi + 1))])
    return cv2.imdecode(buf, cv2.IMREAD_COLOR) if ok else img


def photometric(img, rng, boxes=(), p_night=0.1):
    """A random mix of the changes above (new array)."""
    if rng.random() < p_night:
        img = night(img, rng, boxes)
    elif rng.random() < 0.8:
        img = light(img, rng)
    if rng.random() < 0.35:
        img = blur(img, rng)
    if rng.random() < 0.5:
        img = noise(img, rng)
    if rng.random() < 0.35:
        img = jpeg(img, rng)
    return img


def warp_boxes(boxes, m):
    """Boxes (cls, x1, y1, x2, y2) through a 3x3 homography: the bounds of their corners."""
    out = []
    for c, x1, y1, x2, y2 in boxes:
        p = np.array([[x1, y1, 1], [x2, y1, 1], [x2, y2, 1], [x1, y2, 1]], np.float64) @ m.T
        p = p[:, :2] / p[:, 2:]
        out.append((c, p[:, 0].min(), p[:, 1].min(), p[:, 0].max(), p[:, 1].max()))
    return out


def geometric(img, boxes, rng, angle=10.0, persp=0.04, pad=None):
    """Rotation up to angle degrees and a mild perspective about the image centre.
    Returns (image, boxes clipped to it; a box mostly outside is dropped)."""
    H, W = img.shape[:2]
    a = np.deg2rad(rng.uniform(-angle, angle))
    c = np.array([[1, 0, -W / 2], [0, 1, -H / 2], [0, 0, 1]])
    r = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
    p = np.eye(3)
    p[2, 0], p[2, 1] = rng.uniform(-persp, persp) / W, rng.uniform(-persp, persp) / H
    m = np.linalg.inv(c) @ p @ r @ c
    border = cv2.BORDER_REFLECT if pad is None else cv2.BORDER_CONSTANT
    out = cv2.warpPerspective(img, m, (W, H), flags=cv2.INTER_LINEAR, borderMode=border,
                              borderValue=pad or 0)
    kept = []
    for (c0, *old), (_, x1, y1, x2, y2) in zip(boxes, warp_boxes(boxes, m)):
        area = (x2 - x1) * (y2 - y1)
        cx1, cy1, cx2, cy2 = max(0, x1), max(0, y1), min(W, x2), min(H, y2)
        if area > 0 and cx2 > cx1 and cy2 > cy1 and (cx2 - cx1) * (cy2 - cy1) > 0.6 * area:
            kept.append((c0, cx1, cy1, cx2, cy2))
    return out, kept


def occlude(img, rng, boxes, p=0.3):
    """Covers part of some boxes with a patch of flat colour or noise (in place)."""
    for _, x1, y1, x2, y2 in boxes:
        if rng.random() >= p:
            continue
        w, h = x2 - x1, y2 - y1
        ow, oh = w * rng.uniform(0.1, 0.35), h * rng.uniform(0.1, 0.5)
        ox = x1 + rng.uniform(0, w - ow) if rng.random() < 0.5 else (x1 if rng.random() < 0.5 else x2 - ow)
        oy = y1 + rng.uniform(0, h - oh)
        a, b = int(max(0, ox)), int(max(0, oy))
        patch = img[b:int(oy + oh), a:int(ox + ow)]
        if patch.size:
            patch[:] = np.clip(rng.uniform(0, 255, 3) + rng.normal(0, 20, patch.shape), 0, 255).astype(np.uint8)
    return img
