# Tests of the quarrow-engine steps (graph rewrites, export) and of the committed YOLO
# exports (tests/data/yolo) packed by the tool and run.
find_package(nlohmann_json 3 REQUIRED)
foreach(t test_yolo_exports test_onnx_normalize test_onnx_export test_network_batch)
    if(TARGET ${t} AND TARGET quarrow-engine)
        target_compile_definitions(${t} PRIVATE
            QUARROW_ENGINE_TOOL_PATH="$<TARGET_FILE:quarrow-engine>")
        add_dependencies(${t} quarrow-engine)
        target_link_libraries(${t} PRIVATE nlohmann_json::nlohmann_json quarrow_engine_core opencv_dnn)
    endif()
endforeach()
