# The quarrow-engine tool driven as a binary.
if(TARGET quarrow-engine)
    foreach(scenario help usage pack pack-mismatch info-bad record special-files record-refused export-onnx)
        add_test(NAME quarrow_engine_tool.${scenario}
                 COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/quarrow_engine_test.sh
                         $<TARGET_FILE:quarrow-engine> ${CMAKE_CURRENT_BINARY_DIR}/fixtures ${scenario})
        set_tests_properties(quarrow_engine_tool.${scenario} PROPERTIES
                             LABELS "tool" SKIP_RETURN_CODE 77
                             ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tsan.supp")
    endforeach()
endif()
