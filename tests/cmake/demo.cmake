# The end-to-end accuracy test reads the bundled engines and scenes in data/demo.
if(TARGET test_demo_accuracy)
    target_compile_definitions(test_demo_accuracy PRIVATE
        QUARROW_DEMO_DIR="${PROJECT_SOURCE_DIR}/data/demo"
        QUARROW_HELDOUT_DIR="${PROJECT_SOURCE_DIR}/tests/data/heldout")
endif()
