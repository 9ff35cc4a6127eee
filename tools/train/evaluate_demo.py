"""The library's chain re-done in Python over OpenCV DNN, on the bundled scenes: a
check of the exported networks before the engines exist, and a second opinion on the
figures of the C++ end-to-end test."""

import os

import cv2
import numpy as np

from common import (CHARS, COLORS, PLATE_COLORS, REPO, SCAN_LABELS, TYPES, VEHICLE_LABELS,
                    class_input, crop_rule, feature_input, letterbox, opencv_forward, out_dir)
from detector import decode, iou

DEMO = os.path.join(REPO, "data", "demo")


def load_truth():
    rows = []
    with open(os.path.join(DEMO, "truth.tsv")) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            r = dict(zip(head, line.rstrip("\n").split("\t")))
            r["box"] = tuple(int(r[k]) for k in ("x1", "y1", "x2", "y2"))
            r["pbox"] = tuple(int(r[k]) for k in ("px1", "py1", "px2", "py2"))
            r["wheel_boxes"] = [tuple(map(int, w.split(","))) for w in r["wheels"].split(";")]
            rows.append(r)
    return rows


def detector(name, score, iou_thr):
    path = os.path.join(out_dir(), name + ".onnx")
    run = opencv_forward(path, ["scores", "boxes"])

    def detect(img, size):
        canvas, ratio, ws, hs = letterbox(img, *size)
        s, b = run(canvas[None])
        return decode(s[0], b[0], ratio, ws, hs, score, iou_thr)
    return detect


def plate_at(reads, r, origin):
    cx = (r["pbox"][0] + r["pbox"][2]) // 2 - origin[0]
    cy = (r["pbox"][1] + r["pbox"][3]) // 2 - origin[1]
    hit = [t for t in reads if t[0][0] <= cx < t[0][0] + t[0][2] and t[0][1] <= cy < t[0][1] + t[0][3]]
    return hit[-1] if hit else None


def as_xywh(b):
    return (b[0], b[1], b[2] - b[0], b[3] - b[1])


def top_row(dets):
    """The library's two-row test (PlateReadOptions::twoRows) on (x, y, w, h, ...) boxes:
    the tilt is the median slope of pairs side by side, the levelled centres split at
    their widest gap when it exceeds half the median height. Returns the top row's flags,
    or None for one row."""
    n = len(dets)
    if n < 2:
        return None
    h = float(np.median([d[3] for d in dets]))
    if not h > 0:
        return None
    cx = [d[0] + d[2] / 2 for d in dets]
    cy = [d[1] + d[3] / 2 for d in dets]
    slopes = [(cy[j] - cy[i]) / (cx[j] - cx[i]) for i in range(n) for j in range(i + 1, n)
              if abs(cy[j] - cy[i]) < h / 2 and abs(cx[j] - cx[i]) >= h / 2]
    slope = float(np.median(slopes)) if slopes else 0.0
    level = [y - slope * x for x, y in zip(cx, cy)]
    ordered = sorted(level)
    gap, split = 0.0, 0.0
    for a, b in zip(ordered, ordered[1:]):
        if b - a > gap:
            gap, split = b - a, b
    return [v < split for v in level] if gap > h / 2 else None


def reading_order(dets):
    """Characters left to right; on a two-row plate the top row first."""
    top = top_row(dets)
    rows = [dets] if top is None else [[d for d, t in zip(dets, top) if t],
                                       [d for d, t in zip(dets, top) if not t]]
    return [d for row in rows for d in sorted(row, key=lambda d: d[0])]


def main():
    truth = load_truth()
    scenes = {r["scene"]: cv2.imread(os.path.join(DEMO, r["scene"])) for r in truth}
    veh = detector("vehicle", 0.4, 0.45)
    scan = detector("scan", 0.4, 0.45) if os.path.exists(
        os.path.join(out_dir(), "scan.onnx")) else None
    plate = detector("plate", 0.4, 0.3)
    chars = detector("char", 0.25, 0.3)

    def read_plates(img, only_one=False):
        pd = plate(img, (512, 288))
        reads = []
        for d in pd[:1] if only_one else pd:
            x, y, w, h = crop_rule(d[0], d[1], d[2], d[3], img.shape[1], img.shape[0])
            cd = chars(img[y:y + h, x:x + w], (192, 64))
            reads.append(((x, y, w, h), "".join(CHARS[c[5]] for c in reading_order(cd)),
                          PLATE_COLORS[d[5]]))
        return reads
    found = lab = n = 0
    p_found = p_exact = p_col = 0
    s_found = s_wheel = n_wheel = 0
    for name, img in scenes.items():
        rows = [r for r in truth if r["scene"] == name]
        dets = veh(img, (384, 224))
        for r in rows:
            n += 1
            m = [d for d in dets if iou(d, as_xywh(r["box"])) >= 0.5]
            found += bool(m)
            lab += any(VEHICLE_LABELS[d[5]] == r["detector"] for d in m)
        if scan:
            sd = scan(img, (384, 224))
            for r in rows:
                s_found += any(iou(d, as_xywh(r["box"])) >= 0.5 and SCAN_LABELS[d[5]] == r["scanner"] for d in sd)
                for w in r["wheel_boxes"]:
                    n_wheel += 1
                    s_wheel += any(iou(d, as_xywh(w)) >= 0.5 and SCAN_LABELS[d[5]] == "wheel" for d in sd)
        reads = read_plates(img)
        for r in rows:
            hit = plate_at(reads, r, (0, 0))
            p_found += bool(hit)
            p_exact += bool(hit) and hit[1] == r["plate_text"]
            p_col += bool(hit) and hit[2] == r["plate_color"]
            if hit and hit[1] != r["plate_text"]:
                print("misread", name, r["plate_text"], hit[1])
    print(f"vehicles found {found}/{n}, with label {lab}/{n}")
    if scan:
        print(f"scanner vehicles {s_found}/{n}, wheels {s_wheel}/{n_wheel}")
    print(f"plates found {p_found}/{n}, exact {p_exact}/{n}, colour {p_col}/{n}")
    crops = [scenes[r["scene"]][r["box"][1]:r["box"][3], r["box"][0]:r["box"][2]] for r in truth]
    ok = sum(bool(h) and h[1] == r["plate_text"] for h, r in
             ((plate_at(read_plates(c, True), r, r["box"][:2]), r) for c, r in zip(crops, truth)))
    print(f"plates read in vehicle crops: exact {ok}/{len(truth)}")
    for name, labels, key, size in (("color", COLORS, "color", (64, 64)),
                                    ("type", TYPES, "type", (96, 64))):
        path = os.path.join(out_dir(), name + ".onnx")
        if not os.path.exists(path):
            continue
        run = opencv_forward(path, ["probs"])
        ok = sum(labels[int(run(class_input(c, *size)[None])[0][0].argmax())] == r[key]
                 for c, r in zip(crops, truth))
        print(f"{key} {ok}/{len(truth)}")
    path = os.path.join(out_dir(), "feature.onnx")
    if os.path.exists(path):
        run = opencv_forward(path, ["feature"])
        f = np.stack([run(feature_input(c, 128, 64)[None])[0][0] for c in crops])
        f /= np.linalg.norm(f, axis=1, keepdims=True)
        d = np.sqrt(np.maximum(0, 2 - 2 * f @ f.T))
        ids = np.array([int(r["identity"]) for r in truth])
        ok = tot = r1 = 0
        for a in range(len(ids)):
            twin = [b for b in range(len(ids)) if b != a and ids[b] == ids[a]][0]
            others = d[a][ids != ids[a]]
            ok += (d[a, twin] < others).sum()
            tot += others.size
            dd = d[a].copy()
            dd[a] = np.inf
            r1 += ids[dd.argmin()] == ids[a]
        print(f"feature pairs ordered {ok}/{tot} = {ok / tot:.3f}, rank-1 {r1}/{len(ids)}")


if __name__ == "__main__":
    main()
