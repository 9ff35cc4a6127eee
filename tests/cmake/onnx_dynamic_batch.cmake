# scripts/onnx-dynamic-batch.py (the GPU build's dynamic-batch step) on small networks.
if(QUARROW_HAVE_ONNX)
    add_test(NAME onnx_dynamic_batch
             COMMAND ${QUARROW_FIXTURE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tools/onnx_dynamic_batch_test.py
                     ${PROJECT_SOURCE_DIR}/scripts/onnx-dynamic-batch.py
                     ${CMAKE_CURRENT_BINARY_DIR}/onnx_dynamic_batch)
    set_tests_properties(onnx_dynamic_batch PROPERTIES LABELS "tool")
endif()
