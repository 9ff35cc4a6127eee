# Generates the ONNX detectors of tests/fixtures/make_detect_fixtures.py (YOLO-style raw
# outputs for the decode tests, a small 608 x 608 detector for the benchmarks) into
# <build>/tests/fixtures. Without an onnx module for the fixture Python nothing is
# generated, and the tests that need them skip.

set(_quarrow_detect_fixture_dir ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
set(_quarrow_detect_fixture_script ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_detect_fixtures.py)

set(_quarrow_detect_have_onnx OFF)
if(QUARROW_FIXTURE_PYTHON)
    execute_process(COMMAND ${QUARROW_FIXTURE_PYTHON} -c "import onnx, numpy"
                    RESULT_VARIABLE _quarrow_detect_onnx_rc OUTPUT_QUIET ERROR_QUIET)
    if(_quarrow_detect_onnx_rc EQUAL 0)
        set(_quarrow_detect_have_onnx ON)
    endif()
endif()

if(_quarrow_detect_have_onnx)
    set(_quarrow_detect_outputs "")
    foreach(name yolo_rows yolo_columns bench_detector)
        list(APPEND _quarrow_detect_outputs ${_quarrow_detect_fixture_dir}/${name}.onnx)
    endforeach()
    add_custom_command(OUTPUT ${_quarrow_detect_outputs}
        COMMAND ${QUARROW_FIXTURE_PYTHON} ${_quarrow_detect_fixture_script} ${_quarrow_detect_fixture_dir}
        DEPENDS ${_quarrow_detect_fixture_script}
        COMMENT "Generating ONNX detection fixtures"
        VERBATIM)
    add_custom_target(quarrow_detect_fixtures ALL DEPENDS ${_quarrow_detect_outputs})
else()
    add_custom_target(quarrow_detect_fixtures)
endif()

foreach(test_file ${QUARROW_TEST_FILES})
    get_filename_component(test_name ${test_file} NAME_WE)
    add_dependencies(${test_name} quarrow_detect_fixtures)
endforeach()
