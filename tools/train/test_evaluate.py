"""How the held-out evaluation sorts the plates it does not read exactly. By hand:

    /usr/bin/python3 -m pytest -q tools/train/test_evaluate.py"""

import pytest

from common import CHARS
from evaluate_heldout import misread_kind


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
