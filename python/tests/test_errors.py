"""Failures as Python exceptions: missing files, engines that cannot load, the library's
and OpenCV's errors, bad arguments."""

import errno

import pytest

import quarrow
from quarrow import _quarrow


@pytest.fixture(scope="module")
def not_an_engine(tmp_path_factory):
    path = tmp_path_factory.mktemp("engines") / "garbage.engine"
    path.write_bytes(b"not an engine at all" * 10)
    return path


def constructors(path):
    return [
        lambda: quarrow.VehicleDetector(path),
        lambda: quarrow.VehicleScanner(path, score=0.5, iou=0.5),
        lambda: quarrow.VehiclePlateDetector(path, path),
        lambda: quarrow.VehicleColorClassifier(path),
        lambda: quarrow.VehicleTypeClassifier(path),
        lambda: quarrow.VehicleFeatureEncoder(path),
        lambda: quarrow.Analyzer(vehicle_engine=path),
    ]


def test_a_missing_engine_file_is_file_not_found(tmp_path):
    missing = tmp_path / "none.engine"
    for make in constructors(missing):
        with pytest.raises(FileNotFoundError) as info:
            make()
        assert info.value.errno == errno.ENOENT
        assert info.value.filename == str(missing)


def test_an_engine_that_cannot_load_is_a_quarrow_error(not_an_engine):
    for make in constructors(not_an_engine):
        with pytest.raises(quarrow.Error) as info:
            make()
        e = info.value
        assert isinstance(e, RuntimeError)
        assert e.condition == "ret == 0"
        assert e.status == -5  # not an engine this platform can load
        assert e.path == str(not_an_engine)
        assert "ret == 0" in str(e)


def test_library_and_opencv_exceptions_translate():
    with pytest.raises(quarrow.Error) as info:
        _quarrow._raise("quarrow")
    assert (info.value.condition, info.value.status, info.value.path) == \
        ("colors_.size() > id_max", 7, "color.engine")
    with pytest.raises(ValueError, match=r"OpenCV.*Assertion failed"):
        _quarrow._raise("opencv")
    assert quarrow.Error.__module__ == "quarrow"
    assert issubclass(quarrow.Error, RuntimeError)


def test_analyzer_names_the_argument_of_a_missing_stage(demo, tmp_path):
    with pytest.raises(FileNotFoundError, match="color_engine=FILE"):
        quarrow.Analyzer(demo, color_engine=tmp_path / "color.engine")
    with pytest.raises(FileNotFoundError, match="vehicle_engine=FILE"):
        quarrow.Analyzer(tmp_path)
    # Plates need both files: one given means the other must be found.
    with pytest.raises(FileNotFoundError, match="char_engine=FILE"):
        quarrow.Analyzer(tmp_path, vehicle_engine=demo / "vehicle.engine",
                         plate_engine=demo / "plate.engine")


@pytest.mark.parametrize("option", ["score", "iou", "plate_score", "plate_iou", "char_score",
                                    "char_iou", "plate_margin"])
@pytest.mark.parametrize("value", [-0.1, 1.5, float("nan")])
def test_analyzer_thresholds_outside_zero_to_one_are_refused(demo, option, value):
    with pytest.raises(ValueError, match=option + " must lie in"):
        quarrow.Analyzer(demo, **{option: value})


def test_frames_refuse_what_they_cannot_read(tmp_path):
    with pytest.raises(FileNotFoundError):
        quarrow.frames(tmp_path / "missing.mp4")
    text = tmp_path / "notes.txt"
    text.write_text("not a video")
    with pytest.raises(ValueError, match="cannot read"):
        quarrow.frames(text)
    with pytest.raises(ValueError, match="directory"):
        quarrow.frames(tmp_path)
    with pytest.raises(ValueError, match="every must be at least 1"):
        quarrow.frames(text, every=0)
