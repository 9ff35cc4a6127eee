# The tool's cameras, streams, list files and patterns, driven as a user would; streams
# are served on loopback by ffmpeg started in the test (skipped when it is missing).
if(TARGET quarrow_cli AND QUARROW_PLATFORM STREQUAL "cpu")
    add_executable(test_cli_sources ${CMAKE_CURRENT_LIST_DIR}/../cli/test_cli_sources.cpp)
    target_link_libraries(test_cli_sources PRIVATE quarrow_test_support quarrow_tasks
                                                   GTest::gtest_main nlohmann_json::nlohmann_json
                                                   opencv_videoio)
    target_compile_definitions(test_cli_sources PRIVATE QUARROW_CLI_EXE="$<TARGET_FILE:quarrow_cli>")
    add_dependencies(test_cli_sources quarrow_cli)
    quarrow_warnings(test_cli_sources)
    gtest_discover_tests(test_cli_sources DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "cli" TIMEOUT 120)
endif()
# Tracks on a street video composed from tests/data/tracking, with the trained demo engines.
if(TARGET quarrow_cli AND QUARROW_PLATFORM STREQUAL "cpu" AND
   EXISTS ${PROJECT_SOURCE_DIR}/data/demo/vehicle.engine)
    add_executable(test_cli_track ${CMAKE_CURRENT_LIST_DIR}/../cli/test_cli_track.cpp)
    target_link_libraries(test_cli_track PRIVATE quarrow_test_support GTest::gtest_main
                                                 nlohmann_json::nlohmann_json opencv_videoio)
    target_compile_definitions(test_cli_track PRIVATE
        QUARROW_CLI_EXE="$<TARGET_FILE:quarrow_cli>"
        QUARROW_DEMO_DIR="${PROJECT_SOURCE_DIR}/data/demo")
    add_dependencies(test_cli_track quarrow_cli)
    quarrow_warnings(test_cli_track)
    gtest_discover_tests(test_cli_track DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "cli" TIMEOUT 300)
endif()
