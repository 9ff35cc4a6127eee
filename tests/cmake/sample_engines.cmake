# cmake --build <build> --target quarrow_sample_engines rewrites the bundled sample engines
# in data/samples/engines from the ONNX fixtures (needs the onnx module).
if(TARGET quarrow-engine)
    add_custom_target(quarrow_sample_engines
        COMMAND bash ${PROJECT_SOURCE_DIR}/data/samples/engines/make_sample_engines.sh
                $<TARGET_FILE:quarrow-engine> ${QUARROW_FIXTURE_PYTHON}
        DEPENDS quarrow-engine
        COMMENT "Regenerating data/samples/engines"
        VERBATIM)
endif()
if(TARGET test_platform_samples)
    target_compile_definitions(test_platform_samples PRIVATE
        QUARROW_SAMPLE_ENGINE_DIR="${PROJECT_SOURCE_DIR}/data/samples/engines")
endif()
