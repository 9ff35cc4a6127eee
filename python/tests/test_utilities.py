"""The plain-value utilities: results of the library's own arithmetic (single precision
for overlaps, its tie order for sorting), lists and numpy arrays alike, arguments left
unchanged."""

import math

import numpy as np
import pytest

import quarrow

F = np.float32


@pytest.mark.parametrize("args,expected", [
    ((0, 10, 10, 5), 0.0),      # touching
    ((0, 10, 20, 5), -10.0),    # apart: negative, not clamped
    ((0, 10, 5, 10), 5.0),
    ((0.1, 0.2, 0.25, 1), F(F(0.1) + F(0.2)) - F(0.25)),  # float arithmetic, not double
])
def test_overlap(args, expected):
    assert quarrow.overlap(*args) == expected


BOX_CASES = [
    # a, b, intersection, union, iou, iou over the smaller box
    ((0, 0, 10, 10), (0, 0, 10, 10), 100.0, 100.0, 1.0, 1.0),
    ((0, 0, 10, 10), (10, 0, 10, 10), 0.0, 200.0, 0.0, 0.0),           # touching edges
    ((0, 0, 10, 10), (20, 20, 5, 5), 0.0, 125.0, 0.0, 0.0),           # apart on both axes
    ((0, 0, 10, 10), (5, 0, 10, 10), 50.0, 150.0, F(50) / F(150), 0.5),
    ((0, 0, 20, 20), (5, 5, 4, 4), 16.0, 400.0, F(16) / F(400), 1.0),  # inside
]


@pytest.mark.parametrize("a,b,inter,union,iou,div_one", BOX_CASES)
def test_box_overlaps(a, b, inter, union, iou, div_one):
    as_dict = dict(zip(("x", "y", "width", "height"), b))
    for other in (b, list(b), np.array(b), as_dict):
        assert quarrow.boxIntersection(a, other) == inter
        assert quarrow.boxUnion(a, other) == union
        assert quarrow.rectIou(a, other) == float(F(iou))
        assert quarrow.rectIouDivOne(a, other) == div_one


def test_degenerate_boxes_give_nan():
    assert math.isnan(quarrow.rectIou((0, 0, 0, 0), (0, 0, 0, 0)))
    assert math.isnan(quarrow.rectIouDivOne((0, 0, 0, 5), (0, 0, 4, 4)))
    assert quarrow.rectIouDivOne((0, 0, 4, 4), (0, 0, 0, 5)) == 0.0


def test_grid_region_overlap_uses_cell_indices():
    a = {"x": 0, "y": 0, "width": 1, "height": 1,
         "gridCoords": [{"x": 0, "y": 0, "i": 0}, {"x": 1, "y": 0, "i": 1}]}
    b = {"x": 9, "y": 9, "width": 1, "height": 1, "gridCoords": [(1, 0, 1), (2, 0, 2)]}
    assert quarrow.rectIouRegion(a, b) == float(F(1 / 3))
    assert quarrow.rectIouRegion(a, a) == 1.0
    assert math.isnan(quarrow.rectIouRegion((0, 0, 1, 1), (0, 0, 1, 1)))


def test_detection_records_work_as_boxes(demo, images):
    boxes = quarrow.VehicleDetector(demo / "vehicle.engine").detect(images[0])
    assert quarrow.rectIou(boxes[0], boxes[0]) == 1.0


@pytest.mark.parametrize("box,error", [
    ((0, 0, 10), ValueError),
    ({"x": 0, "y": 0, "width": 3}, ValueError),
    ((0, 0, 1.5, 2), TypeError),
    ((0, 0, True, 2), TypeError),
    ((0, 0, 2 ** 31, 2), ValueError),
    ("0 0 1 1", TypeError),
    (None, TypeError),
])
def test_bad_boxes(box, error):
    with pytest.raises(error):
        quarrow.rectIou(box, (0, 0, 1, 1))


def test_xyxy2objBox_keeps_the_corner_order():
    b = quarrow.xyxy2objBox(10, 20, 5, 40)
    assert (b["x"], b["y"], b["width"], b["height"]) == (10, 20, -5, 20)


@pytest.mark.parametrize("scores,order", [
    ([1, 1, 2], [2, 1, 0]),
    ([0.5, 0.9, 0.9, 0.7], [1, 2, 3, 0]),
    ([1, 2, 1], [1, 0, 2]),
    ([], []),
    ([3, 3, 3], [0, 1, 2]),
    # Equal as float32, different as double: the library compares float32.
    ([1.0, 1.0 + 1e-9], [0, 1]),
])
def test_getSortIndex(scores, order):
    given = list(scores)
    assert quarrow.getSortIndex(given) == order
    assert given == scores
    arr = np.array(scores, np.float64)
    assert quarrow.getSortIndex(arr) == order
    assert arr.tolist() == scores


def test_nms_returns_the_given_objects_highest_first():
    a, b, c = {"x": 0, "y": 0, "width": 10, "height": 10, "id": "a"}, (1, 0, 10, 10), [50, 50, 5, 5]
    boxes = [a, b, c]
    scores = [0.5, 0.9, 0.2]
    kept = quarrow.nonMaximumSuppression(boxes, scores, 0.3)
    assert kept == [b, c] and kept[0] is b and kept[1] is c
    assert scores == [0.5, 0.9, 0.2] and boxes == [a, b, c]
    # Nothing is suppressed at a threshold of 1; two equal boxes of equal score keep the first.
    assert quarrow.nonMaximumSuppression(boxes, np.array(scores), 1.0) == [b, a, c]
    twins = [(0, 0, 4, 4), (0, 0, 4, 4)]
    assert quarrow.nonMaximumSuppression(twins, [0.7, 0.7], 0.99)[0] is twins[0]
    assert quarrow.nonMaximumSuppression([], [], 0.5) == []
    # Boxes past the scores are not looked at; fewer boxes than scores is refused.
    assert quarrow.nonMaximumSuppression([a, b, c], [0.5], 0.3) == [a]
    with pytest.raises(ValueError, match="2 scores but only 1 boxes"):
        quarrow.nonMaximumSuppression([a], [0.1, 0.2], 0.3)


@pytest.mark.parametrize("f1,f2,expected", [
    ((3, 4), (6, 8), 0.0),
    ((1, 0), (0, 1), math.sqrt(2)),
    ((1, 0), (-1, 0), 2.0),
    ((), (), 0.0),
    ((1, 0), (0, 1, 5), math.sqrt(2)),  # entries of f2 past f1 are ignored
])
def test_calVectorDistance(f1, f2, expected):
    assert quarrow.calVectorDistance(list(f1), list(f2)) == expected
    assert quarrow.calVectorDistance(np.array(f1, np.float32), np.array(f2, np.float32)) == expected


def test_feature_distances_edges():
    assert math.isnan(quarrow.calVectorDistance([0, 0], [1, 0]))
    with pytest.raises(ValueError, match="shorter"):
        quarrow.calVectorDistance([1, 0, 0], [1, 0])
    with pytest.raises(TypeError):
        quarrow.calVectorDistance(["1", "0"], [1, 0])
    with pytest.raises(ValueError, match="one-dimensional"):
        quarrow.calVectorDistance(np.zeros((2, 2)), [1, 0])
    assert quarrow.calVectorDistances([(1, 0), (1, 1)], [(0, 1), (2, 2)]) == [math.sqrt(2), 0.0]
    assert quarrow.calVectorDistances(np.eye(2, dtype=np.float32), np.eye(2)[::-1]) == \
        [math.sqrt(2)] * 2
    assert quarrow.calVectorDistances([], [(1, 0)]) == []
    with pytest.raises(ValueError):
        quarrow.calVectorDistances([(1, 0), (1, 0)], [(1, 0)])


def test_features_of_the_encoder_compare(demo, images):
    encoder = quarrow.VehicleFeatureEncoder(demo / "feature.engine")
    f = encoder.encode(images[:2])
    assert quarrow.calVectorDistance(f[0], f[0]) == 0.0
    d = quarrow.calVectorDistance(np.asarray(f[0], np.float32), np.asarray(f[1], np.float32))
    assert d == quarrow.calVectorDistance(f[0], f[1]) and 0 < d <= 2


@pytest.mark.parametrize("value,text", [
    ({"a": 1, "b": [1.5, None, True, False], "c": "京A"}, '{"a":1,"b":[1.5,null,true,false],"c":"京A"}'),
    ((1, 2.0, -0.25), "[1,2.0,-0.25]"),
    (float("nan"), "null"),
    (0.1, "0.1"),
    (np.int64(-7), "-7"),
    (2 ** 64 - 1, "18446744073709551615"),
    ({"k": {"z": 1, "a": 2}}, '{"k":{"z":1,"a":2}}'),  # field order kept
])
def test_dumps_writes_as_the_tool_does(value, text):
    assert quarrow.dumps(value) == text


@pytest.mark.parametrize("value,error", [
    ({1: "x"}, TypeError),
    ({"s": {1, 2}}, TypeError),
    (object(), TypeError),
    (2 ** 64, ValueError),
])
def test_dumps_refuses_what_json_cannot_hold(value, error):
    with pytest.raises(error):
        quarrow.dumps(value)


def test_dumps_refuses_deep_nesting():
    deep = []
    for _ in range(300):
        deep = [deep]
    with pytest.raises(ValueError, match="nested"):
        quarrow.dumps(deep)
