"""Each front end against the command-line tool on the demo scenes: the same values,
and the same JSON text."""

import json
import subprocess

import numpy as np
import pytest

import quarrow
from conftest import engine_tool, run_cli, same_text

FRONT_ENDS = [
    # tool task, record key, constructor, call
    ("detect", "vehicles", lambda d: quarrow.VehicleDetector(d / "vehicle.engine"), "detect"),
    ("scan", "parts", lambda d: quarrow.VehicleScanner(str(d / "scan.engine")), "detect"),
    ("plates", "plates",
     lambda d: quarrow.VehiclePlateDetector(d / "plate.engine", d / "char.engine"), "detect"),
    ("color", "color", lambda d: quarrow.VehicleColorClassifier(d / "color.engine"), "classify"),
    ("type", "type", lambda d: quarrow.VehicleTypeClassifier(d / "type.engine"), "classify"),
    ("encode", "feature", lambda d: quarrow.VehicleFeatureEncoder(d / "feature.engine"), "encode"),
]


@pytest.mark.parametrize("task,key,make,call", FRONT_ENDS, ids=[f[0] for f in FRONT_ENDS])
def test_results_equal_the_tool(demo, scenes, images, task, key, make, call):
    lines = run_cli(task, "--engine-dir", demo, *scenes)
    assert len(lines) == len(scenes)
    front_end = make(demo)
    batch = getattr(front_end, call)(images)
    assert len(batch) == len(images)
    found = 0
    for line, result in zip(lines, batch):
        assert json.loads(line)[key] == result
        assert same_text(line, key, result) == line
        # Python's own json.dumps writes the same text: floats in their shortest form.
        record = json.loads(line)
        record[key] = result
        assert json.dumps(record, ensure_ascii=False, separators=(",", ":")) == line
        found += bool(result)
    assert found > 0, "the demo scenes should give results"
    # One image gives the result of its position in a list; a list of one a list of one.
    assert getattr(front_end, call)(images[1]) == batch[1]
    assert getattr(front_end, call)([images[1]]) == [batch[1]]


def test_detections_carry_the_record_fields(demo, images):
    boxes = quarrow.VehicleDetector(demo / "vehicle.engine", score=0.4, iou=0.45).detect(images[0])
    assert boxes
    for b in boxes:
        assert list(b) == ["x", "y", "width", "height", "score", "class", "label", "gridCoords"]
        assert b["label"] == ["car", "bus", "truck"][b["class"]]
        assert isinstance(b["x"], int) and isinstance(b["score"], float)
    scores = [b["score"] for b in boxes]
    assert scores == sorted(scores, reverse=True)


def test_thresholds_are_passed_to_the_engine(demo, images):
    loose = quarrow.VehicleDetector(demo / "vehicle.engine", score=0.05).detect(images)
    strict = quarrow.VehicleDetector(demo / "vehicle.engine", score=0.95).detect(images)
    assert sum(map(len, strict)) < sum(map(len, loose))
    assert all(b["score"] > 0.95 for boxes in strict for b in boxes)


def test_only_one_keeps_the_best_plate(demo, images):
    reader = quarrow.VehiclePlateDetector(demo / "plate.engine", demo / "char.engine")
    every = reader.detect(images)
    best = reader.detect(images, only_one=True)
    assert any(len(p) > 1 for p in every), "a scene with two plates is needed"
    for all_plates, one in zip(every, best):
        assert len(one) == min(1, len(all_plates))
        assert not one or one[0] in all_plates


def test_batch_forms_agree(demo, images):
    detector = quarrow.VehicleDetector(demo / "vehicle.engine")
    small = [img[:360, :640].copy() for img in images[:3]]
    as_list = detector.detect(small)
    assert detector.detect(tuple(small)) == as_list
    assert detector.detect(np.stack(small)) == as_list
    assert detector.detect([]) == []
    assert quarrow.VehicleColorClassifier(demo / "color.engine").classify([]) == []


def test_empty_image_gives_an_empty_result(demo):
    empty = np.zeros((0, 16, 3), np.uint8)
    detector = quarrow.VehicleDetector(demo / "vehicle.engine")
    assert detector.detect(empty) == []
    assert detector.detect([empty, np.zeros((5, 0, 3), np.uint8)]) == [[], []]


def test_repr_and_engine(demo):
    detector = quarrow.VehicleDetector(demo / "vehicle.engine")
    assert detector.engine == str(demo / "vehicle.engine")
    assert repr(detector) == f"quarrow.VehicleDetector('{demo / 'vehicle.engine'}')"


@pytest.mark.parametrize("kwargs,args", [
    (dict(candidates=3), ["--candidates", "3"]),
    (dict(two_rows=False), ["--one-row"]),
], ids=["defaults", "one row"])
def test_plate_reading_options_equal_the_tool(demo, scenes, images, kwargs, args):
    reader = quarrow.VehiclePlateDetector(demo / "plate.engine", demo / "char.engine", **kwargs)
    lines = run_cli("plates", "--engine-dir", demo, *args, *scenes)
    results = reader.detect(images)
    assert [same_text(line, "plates", r) for line, r in zip(lines, results)] == lines
    texts = {p["text"] for r in results for p in r}
    # scene 05's two-row plate: in order by default, out of order as one row
    assert ("云W1R2M5" in texts) == kwargs.get("two_rows", True)
    if "candidates" in kwargs:
        assert any(p.get("candidates") for r in results for p in r)


def test_a_score_that_is_not_a_number_is_none(tmp_path):
    # A colour network whose scores are all 0: normalised, each is 0 / 0, NaN in the
    # library; Python gets None, as the tool writes null.
    desc = {"bindings": [{"name": "input", "input": True, "dims": [1, 64, 64, 3]},
                         {"name": "probs", "dims": [1, 7]}],
            "sequence": [{"probs": {"fill": 0}}]}
    (tmp_path / "zeros.json").write_text(json.dumps(desc))
    engine = tmp_path / "zeros.engine"
    subprocess.run([engine_tool(), "record", str(tmp_path / "zeros.json"), "-o", str(engine)],
                   check=True, capture_output=True)
    classifier = quarrow.VehicleColorClassifier(engine)
    image = np.zeros((64, 64, 3), np.uint8)
    result = classifier.classify(image)
    assert result["class"] == 0 and result["score"] is None
    assert classifier.classify([image, image]) == [result, result]
