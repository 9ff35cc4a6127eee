# The plate format check over the bundled scenes reads the engines and scenes in data/demo.
if(TARGET test_plate_demo)
    target_compile_definitions(test_plate_demo PRIVATE
        QUARROW_DEMO_DIR="${PROJECT_SOURCE_DIR}/data/demo")
endif()
