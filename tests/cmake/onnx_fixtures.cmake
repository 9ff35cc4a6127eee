# Generates the tiny ONNX networks of tests/fixtures into <build>/tests/fixtures before the
# tests build. Without an onnx module for the fixture Python nothing is generated, and the
# ONNX-based tests skip with a message saying so.

set(QUARROW_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
set(_quarrow_fixture_script ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_onnx_fixtures.py)
set(_quarrow_fixture_names tiny_detect tiny_yolo tiny_class tiny_feature)

set(_quarrow_have_onnx OFF)
if(QUARROW_FIXTURE_PYTHON)
    execute_process(COMMAND ${QUARROW_FIXTURE_PYTHON} -c "import onnx, numpy"
                    RESULT_VARIABLE _quarrow_onnx_rc OUTPUT_QUIET ERROR_QUIET)
    if(_quarrow_onnx_rc EQUAL 0)
        set(_quarrow_have_onnx ON)
    endif()
endif()

if(_quarrow_have_onnx)
    set(_quarrow_fixture_outputs "")
    foreach(name ${_quarrow_fixture_names})
        list(APPEND _quarrow_fixture_outputs ${QUARROW_FIXTURE_DIR}/${name}.onnx)
    endforeach()
    add_custom_command(OUTPUT ${_quarrow_fixture_outputs}
        COMMAND ${QUARROW_FIXTURE_PYTHON} ${_quarrow_fixture_script} ${QUARROW_FIXTURE_DIR}
        DEPENDS ${_quarrow_fixture_script}
        COMMENT "Generating ONNX test fixtures"
        VERBATIM)
    add_custom_target(quarrow_onnx_fixtures ALL DEPENDS ${_quarrow_fixture_outputs})
else()
    message(STATUS "quarrow: ${QUARROW_FIXTURE_PYTHON} has no onnx module; "
                   "ONNX fixtures are not generated and their tests will skip")
    add_custom_target(quarrow_onnx_fixtures)
endif()

foreach(test_file ${QUARROW_TEST_FILES})
    get_filename_component(test_name ${test_file} NAME_WE)
    add_dependencies(${test_name} quarrow_onnx_fixtures)
endforeach()
