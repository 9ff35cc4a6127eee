"""The analysis chain against `quarrow analyze`: the same records, as text, for the same
options."""

import json
import os
import shutil
import subprocess
import sys

import cv2
import pytest

import quarrow
from conftest import run_cli, untimed, untimed_line


def records_of(analyzer, scenes):
    return [quarrow.dumps(untimed(analyzer.record(cv2.imread(p), source=p))) for p in scenes]


def test_records_equal_the_tool(demo, scenes):
    lines = run_cli("analyze", "--engine-dir", demo, *scenes)
    analyzer = quarrow.Analyzer(demo)
    records = records_of(analyzer, scenes)
    assert records == lines
    # So does Python's own json.dumps of the records.
    assert [json.dumps(json.loads(r), ensure_ascii=False, separators=(",", ":"))
            for r in records] == lines
    assert sum(len(json.loads(line)["vehicles"]) for line in lines) > len(scenes)


OPTIONS = [
    # tool options, Analyzer keyword arguments
    (["--no-plates", "--no-feature"], dict(plates=False, feature=False)),
    (["--all-plates", "--plate-margin", "0.2", "--no-color"],
     dict(all_plates=True, plate_margin=0.2, color=False)),
    (["--score", "0.7", "--iou", "0.2", "--char-score", "0.5", "--plate-iou", "0.5",
      "--no-type"], dict(score=0.7, iou=0.2, char_score=0.5, plate_iou=0.5, type=False)),
    (["--classes", "car,truck", "--max-det", "1", "--normalize"],
     dict(classes=["car", "truck"], max_det=1, normalize=True)),
    (["--one-row", "--candidates", "3", "--min-plate-score", "0.6", "--valid-only",
      "--no-feature"],
     dict(two_rows=False, candidates=3, min_plate_score=0.6, valid_only=True, feature=False)),
]


@pytest.mark.parametrize("args,kwargs", OPTIONS,
                         ids=["stages", "plates", "thresholds", "vehicles", "reading"])
def test_options_mean_what_they_mean_in_the_tool(demo, scenes, args, kwargs):
    some = scenes[:4]
    lines = run_cli("analyze", "--engine-dir", demo, *args, *some)
    assert records_of(quarrow.Analyzer(demo, **kwargs), some) == lines


def test_default_stages_follow_the_engine_directory(demo, scenes, tmp_path, monkeypatch):
    for name in ("vehicle.engine", "type.engine", "plate.engine"):  # plates need char too
        shutil.copy(demo / name, tmp_path / name)
    monkeypatch.setenv("QUARROW_ENGINE_DIR", str(tmp_path))
    analyzer = quarrow.Analyzer()
    assert analyzer.engines == {"vehicle": str(tmp_path / "vehicle.engine"), "color": None,
                                "type": str(tmp_path / "type.engine"), "plate": None,
                                "char": None, "region": None, "feature": None}
    lines = run_cli("analyze", "--engine-dir", tmp_path, scenes[0])
    assert records_of(analyzer, scenes[:1]) == lines
    assert set(json.loads(lines[0])["vehicles"][0]) >= {"type"}
    # An engine given by path is used whatever the directory holds.
    given = quarrow.Analyzer(tmp_path, color_engine=demo / "color.engine", type=False)
    assert given.engines["color"] == str(demo / "color.engine") and given.engines["type"] is None


def test_analyze_returns_the_vehicles_of_the_record(demo, images):
    analyzer = quarrow.Analyzer(demo)
    vehicles = analyzer.analyze(images[:3])
    assert [analyzer.record(img)["vehicles"] for img in images[:3]] == vehicles
    assert analyzer.analyze(images[0]) == vehicles[0]
    for v in vehicles[0]:
        assert list(v)[-4:] == ["color", "type", "plates", "feature"]
        assert v["color"]["label"] and isinstance(v["plates"], list) and len(v["feature"]) > 8


def test_analyze_file_reads_images_as_the_tool_does(demo, scenes):
    analyzer = quarrow.Analyzer(demo)
    records = list(analyzer.analyze_file(scenes[2]))
    assert [quarrow.dumps(untimed(r)) for r in records] == run_cli("analyze", "--engine-dir", demo,
                                                          scenes[2])


def test_a_one_line_python_program_prints_the_tools_record(demo, scenes):
    program = ("import cv2, quarrow, sys; p = sys.argv[1]; "
               "print(quarrow.dumps(quarrow.Analyzer(sys.argv[2]).record(cv2.imread(p), p)))")
    out = subprocess.run([sys.executable, "-c", program, scenes[0], str(demo)],
                         capture_output=True, text=True, encoding="utf-8", check=True,
                         env=dict(os.environ))
    # The library's log lines go to standard output too; the record is the last line.
    assert untimed_line(out.stdout.splitlines()[-1]) == run_cli("analyze", "--engine-dir", demo, scenes[0])[0]


def test_engines_that_do_not_fit_are_refused_as_by_the_tool(demo, scenes):
    scanner = demo / "scan.engine"  # nine classes where the vehicle detector reads three
    with pytest.raises(ValueError, match="gives 9 classes; the vehicle detector reads 3"):
        quarrow.Analyzer(demo, vehicle_engine=scanner)
    with pytest.warns(RuntimeWarning, match="gives 9 classes"):
        analyzer = quarrow.Analyzer(demo, vehicle_engine=scanner, allow_class_mismatch=True,
                                    feature=False)
    assert records_of(analyzer, scenes[:2]) == run_cli(
        "analyze", "--engine-dir", demo, "--vehicle-engine", scanner, "--allow-class-mismatch",
        "--no-feature", *scenes[:2])
    with pytest.raises(ValueError, match="classes: 'plane' is not a label"):
        quarrow.Analyzer(demo, classes=["car", "plane"])
    with pytest.raises(ValueError, match="candidates"):
        quarrow.Analyzer(demo, candidates=-1)


def test_records_carry_the_chain_time(demo, images):
    record = quarrow.Analyzer(demo, feature=False).record(images[0])
    assert list(record)[:5] == ["source", "frame", "width", "height", "timeMs"]
    assert record["timeMs"] > 0
