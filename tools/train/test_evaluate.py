"""How the held-out evaluation sorts the plates it does not read exactly, and that its
scenes are composed as the bundled ones. By hand:

    /usr/bin/python3 -m pytest -q tools/train/test_evaluate.py"""

import csv
import os

import cv2
import pytest

from common import CHARS, REPO
from evaluate_heldout import misread_kind
from make_scenes import EMPTY, N_SCENES, scene_frame


def boxes(text, two_row=False):
    """Character boxes of a plate reading text (one class per entry of text): side by side,
    or the first two on a short top row above the rest."""
    out = []
    for k, ch in enumerate(text):
        if two_row and k >= 2:
            out.append((CHARS.index(ch), 10 + 20 * (k - 2), 40, 28 + 20 * (k - 2), 70))
        else:
            out.append((CHARS.index(ch), 10 + 20 * k, 5, 28 + 20 * k, 35))
    return out


@pytest.mark.parametrize("read, kind", [
    (None, "not found"),
    ("粤A12B45", "region character"),          # the region character misread
    ("A12B45", "region character"),            # or dropped
    ("京京A12B45", "region character"),         # or doubled
    ("粤B12B45", "region character and more"),  # and another character with it
    ("B12B45", "region character and more"),
    ("京A12845", "other"),                      # the region character right, another wrong
    ("京A12B4", "other"),                       # a character dropped at the end
    ("京A12B455", "other"),
])
def test_one_row(read, kind):
    assert misread_kind("京A12B45", boxes(["京", "A", "1", "2", "B", "4", "5"]), read) == kind


def test_two_row_and_two_letter_region():
    two = boxes(["苏", "F", "6", "6", "8", "1", "0"], two_row=True)
    assert misread_kind("苏F66810", two, "66苏8F10") == "two-row"
    assert misread_kind("苏F66810", two, "苏F66810X") == "two-row"  # any misread of a two-row plate
    assert misread_kind("苏F66810", two, None) == "not found"
    wj = boxes(["WJ", "青", "K", "5", "7", "J", "5"])
    assert misread_kind("WJ青K57J5", wj, "WJ晋K57J5") == "other"
    assert misread_kind("WJ青K57J5", wj, "青K57J5") == "region character"


def test_scenes_composed_as_the_bundled_ones():
    """The held-out scenes take their frame sizes and vehicle counts from scene_frame: the
    bundled scenes and their truth must still be drawn that way, or the evaluation would
    measure plates of other sizes than the scenes it stands for."""
    demo = os.path.join(REPO, "data", "demo")
    with open(os.path.join(demo, "truth.tsv"), encoding="utf-8") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    for n in range(N_SCENES):
        name = f"scene_{n + 1:02d}.jpg"
        img = cv2.imread(os.path.join(demo, name))
        assert img is not None, name
        count = sum(r["scene"] == name for r in rows)
        if n == EMPTY:
            assert count == 0
            continue
        W, H, vehicles = scene_frame(n)
        assert (img.shape[1], img.shape[0], count) == (W, H, vehicles), name
