"""Arrays as images: what is refused and how, what reaches the library without a copy,
and that every accepted layout gives the results of its contiguous copy."""

import numpy as np
import pytest

import quarrow
from quarrow._quarrow import _image_address

OK = np.zeros((8, 8, 3), np.uint8)
BAD = [
    # value, exception, words of the message
    (np.zeros((8, 8, 3), np.float32), TypeError, "dtype uint8, got float32"),
    (np.zeros((8, 8, 3), np.int8), TypeError, "dtype uint8, got int8"),
    (np.zeros((8, 8, 3), np.uint16), TypeError, "dtype uint8, got uint16"),
    (np.zeros((8, 8, 3), bool), TypeError, "dtype uint8, got bool"),
    (np.zeros((8, 8), np.uint8), ValueError, "shape (H, W, 3), 3 channels in BGR order, got (8, 8)"),
    (np.zeros((8, 8, 4), np.uint8), ValueError, "got (8, 8, 4)"),
    (np.zeros((8, 8, 1), np.uint8), ValueError, "got (8, 8, 1)"),
    (np.zeros((3,), np.uint8), ValueError, "got (3,)"),
    (np.zeros((1, 2, 8, 8, 3), np.uint8), ValueError, "got (1, 2, 8, 8, 3)"),
    (np.zeros((2, 8, 8, 4), np.uint8), ValueError, "image 0 must have shape"),
    ("scene.jpg", TypeError, "got str"),
    (None, TypeError, "got NoneType"),
    (b"\x00" * 192, TypeError, "got bytes"),
    ([OK, [[0, 0, 0]]], TypeError, "image 1 must be a numpy.ndarray"),
    ([OK, np.zeros((8, 8, 3), np.float64)], TypeError, "image 1 must have dtype uint8"),
]


@pytest.fixture(scope="module")
def front_ends(demo):
    return [
        quarrow.VehicleDetector(demo / "vehicle.engine").detect,
        quarrow.VehiclePlateDetector(demo / "plate.engine", demo / "char.engine").detect,
        quarrow.VehicleColorClassifier(demo / "color.engine").classify,
        quarrow.VehicleFeatureEncoder(demo / "feature.engine").encode,
        quarrow.Analyzer(demo).analyze,
    ]


@pytest.mark.parametrize("value,error,words", BAD, ids=[str(i) for i in range(len(BAD))])
def test_bad_images_are_refused_clearly(front_ends, value, error, words):
    for call in front_ends:
        with pytest.raises(error) as info:
            call(value)
        assert words in str(info.value)


def test_packed_rows_reach_the_library_without_a_copy():
    frame = np.zeros((1080, 1920, 3), np.uint8)
    assert _image_address(frame) == frame.ctypes.data
    # A region of a frame: rows of packed pixels, a stride of the whole frame's row.
    region = frame[100:300, 640:1280]
    assert not region.flags.c_contiguous
    assert _image_address(region) == region.ctypes.data
    frame.flags.writeable = False
    assert _image_address(frame) == frame.ctypes.data


def copies_of(image):
    return {
        "rows reversed": image[::-1],
        "columns reversed": image[:, ::-1],
        "every other column": image[:, ::2],
        "channels reversed": image[:, :, ::-1],
        "Fortran order": np.asfortranarray(image),
        "channel-last transpose": np.ascontiguousarray(image.transpose(1, 0, 2)).transpose(1, 0, 2),
    }


def test_other_layouts_are_copied_once_and_give_the_same_results(demo, images):
    detector = quarrow.VehicleDetector(demo / "vehicle.engine")
    image = images[0]
    for name, view in copies_of(image).items():
        contiguous = np.ascontiguousarray(view)
        assert _image_address(view) != view.ctypes.data, name
        assert detector.detect(view) == detector.detect(contiguous), name
    region = image[300:720, 100:1100]
    assert detector.detect(region) == detector.detect(region.copy())
    assert detector.detect(region), "the region should hold a vehicle"


def test_frames_of_a_batch_keep_their_pixels(demo, images):
    # Arrays made for the call only (no other reference) stay alive for its whole run.
    detector = quarrow.VehicleDetector(demo / "vehicle.engine")
    expected = detector.detect([img.copy() for img in images[:3]])
    assert detector.detect([np.ascontiguousarray(img[:, ::-1][:, ::-1]) for img in images[:3]]) \
        == expected
