# 'quarrow-engine pack --yolo': the tool as a binary, and the engines it writes run through
# the vehicle detector.
if(TARGET quarrow-engine)
    foreach(scenario yolo-pack yolo-refused yolo-exports)
        add_test(NAME quarrow_engine_tool.${scenario}
                 COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/quarrow_engine_yolo_test.sh
                         $<TARGET_FILE:quarrow-engine> ${CMAKE_CURRENT_BINARY_DIR}/fixtures ${scenario})
        set_tests_properties(quarrow_engine_tool.${scenario} PROPERTIES
                             LABELS "tool" SKIP_RETURN_CODE 77)
    endforeach()
    if(TARGET test_yolo_decode)
        add_test(NAME quarrow_engine_tool.yolo-engines-detect
                 COMMAND test_yolo_decode --gtest_filter=YoloDecodeTool.*)
        set_tests_properties(quarrow_engine_tool.yolo-engines-detect PROPERTIES
                             LABELS "tool"
                             ENVIRONMENT "QUARROW_ENGINE_TOOL=$<TARGET_FILE:quarrow-engine>")
    endif()
endif()
