# Plates read through the batch variants of the demo engines (data/demo/batch4), through
# the reader and through the tool's analysis chain.
if(TARGET test_plate_batches)
    target_link_libraries(test_plate_batches PRIVATE quarrow_tasks)
    target_compile_definitions(test_plate_batches PRIVATE
        QUARROW_DEMO_DIR="${PROJECT_SOURCE_DIR}/data/demo")
endif()
