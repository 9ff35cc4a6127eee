# The tiny ONNX networks of tests/fixtures/make_onnx_fixtures.py, with literal C++
# references in tests/support/onnx_reference.h.
quarrow_onnx_fixture_target(quarrow_onnx_fixtures
    ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_onnx_fixtures.py
    tiny_detect tiny_yolo tiny_class tiny_feature)
