"""The glyphs of the test-side plate generator (tests/data/heldout/): every plate
character drawn in fonts that the training never uses (photos.py and plates.py keep
them out), so the C++ end-to-end test can draw held-out plates with OpenCV alone.

Writes glyphs.png (grey alpha masks side by side, each cropped to its ink) and
glyphs.tsv (font, character, x, y, width, height of each mask in glyphs.png), and the
no-vehicle photographs of the test, scaled down, from scikit-image's sample images."""

import os

import cv2
import numpy as np
from PIL import Image, ImageDraw

import photos
import plates
from common import CHARS, REPO

CELL_H = 72
PHOTOS = ["astronaut.png", "chelsea.png", "horse.png", "brick.png", "grass.png", "hubble_deep_field.jpg"]


def main():
    out = os.path.join(REPO, "tests", "data", "heldout")
    os.makedirs(out, exist_ok=True)
    masks, rows = [], []
    fonts = [("latin", face) for face in plates.LATIN_HELDOUT[:2]] + [("cjk", face) for face in plates.CJK_HELDOUT]
    x = 0
    for kind, face in fonts:
        for ch in CHARS:
            if (ord(ch[0]) > 127) != (kind == "cjk"):
                continue
            img = Image.new("L", (460, 260), 0)
            ImageDraw.Draw(img).text((30, 20), ch, fill=255, font=plates._font(face, 150))
            a = np.array(img)
            ys, xs = np.nonzero(a > 0)
            a = a[ys.min():ys.max() + 1, xs.min():xs.max() + 1]
            w = max(1, int(round(a.shape[1] * CELL_H / a.shape[0])))
            a = cv2.resize(a, (w, CELL_H), interpolation=cv2.INTER_AREA)
            masks.append(a)
            rows.append((os.path.basename(face[0]), ch, x, 0, w, CELL_H))
            x += w + 2
    atlas = np.zeros((CELL_H, x), np.uint8)
    for a, r in zip(masks, rows):
        atlas[:, r[2]:r[2] + r[4]] = a
    cv2.imwrite(os.path.join(out, "glyphs.png"), atlas, [cv2.IMWRITE_PNG_COMPRESSION, 9])
    with open(os.path.join(out, "glyphs.tsv"), "w") as f:
        f.write("font\tchar\tx\ty\twidth\theight\n")
        for r in rows:
            f.write("\t".join(map(str, r)) + "\n")
    src = {os.path.basename(p[1]): p[1] for p in photos.HELDOUT_SOURCES}
    for n in PHOTOS:
        img = cv2.imread(src[n], cv2.IMREAD_COLOR)
        if img is None:
            raise SystemExit(f"cannot read {src[n]}")
        s = 400 / max(img.shape[:2])
        img = cv2.resize(img, None, fx=s, fy=s, interpolation=cv2.INTER_AREA)
        cv2.imwrite(os.path.join(out, "photo_" + os.path.splitext(n)[0] + ".jpg"), img,
                    [cv2.IMWRITE_JPEG_QUALITY, 85])
    print(f"{len(rows)} glyphs and {len(PHOTOS)} photographs in {out}")


if __name__ == "__main__":
    main()
