"""Frames of video and image files, and the analysis of a video as the tool does it."""

import cv2
import numpy as np
import pytest

import quarrow
from conftest import run_cli, untimed

FPS = 5.0


@pytest.fixture(scope="module")
def video(tmp_path_factory, images):
    path = tmp_path_factory.mktemp("video") / "clip.avi"
    size = (640, 360)
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), FPS, size)
    if not writer.isOpened():
        pytest.skip("OpenCV cannot write MJPG video here")
    for img in images[:7]:
        writer.write(cv2.resize(img, size))
    writer.release()
    return path


def decoded(path):
    cap = cv2.VideoCapture(str(path))
    frames = []
    ok, frame = cap.read()
    while ok:
        frames.append(frame)
        ok, frame = cap.read()
    return frames


@pytest.mark.parametrize("every", [1, 2, 5])
def test_video_frames_in_order_with_their_times(video, every):
    expected = decoded(video)
    assert len(expected) == 7
    got = list(quarrow.frames(video, every=every))
    assert [i for i, _, _ in got] == list(range(0, 7, every))
    for index, seconds, frame in got:
        assert seconds == pytest.approx(index / FPS, abs=1e-6)
        assert frame.dtype == np.uint8 and frame.shape == (360, 640, 3)
        assert np.array_equal(frame, expected[index])


def test_an_image_is_one_frame(scenes, images):
    got = list(quarrow.frames(scenes[0]))
    assert len(got) == 1
    index, seconds, frame = got[0]
    assert (index, seconds) == (0, None)
    assert np.array_equal(frame, images[0])
    # The array owns its pixels: it outlives the iterator and may be written.
    frame[0, 0] = 7
    assert frame[0, 0].tolist() == [7, 7, 7]


def test_video_records_equal_the_tool(demo, video):
    analyzer = quarrow.Analyzer(demo, feature=False)
    records = [quarrow.dumps(untimed(r)) for r in analyzer.analyze_file(str(video), every=3)]
    assert records == run_cli("analyze", "--engine-dir", demo, "--no-feature", "--every", "3",
                              video)
    assert len(records) == 3
