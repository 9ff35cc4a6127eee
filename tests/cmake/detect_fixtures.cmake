# The ONNX detectors of tests/fixtures/make_detect_fixtures.py: YOLO-style raw outputs for
# the decode tests and a small 608 x 608 detector for the benchmarks.
quarrow_onnx_fixture_target(quarrow_detect_fixtures
    ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_detect_fixtures.py
    yolo_rows yolo_columns bench_detector)
