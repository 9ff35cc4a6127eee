# Tests that drive the built `quarrow` tool as a user would: spawn the binary on
# generated images, videos and recorded engines and check its output, files and status.
# The fixtures are CPU engine files, so these tests belong to the cpu build.
if(TARGET quarrow_cli AND QUARROW_PLATFORM STREQUAL "cpu")
    find_package(nlohmann_json 3 REQUIRED)
    add_executable(test_cli ${CMAKE_CURRENT_LIST_DIR}/../cli/test_cli.cpp)
    target_link_libraries(test_cli PRIVATE quarrow_test_support GTest::gtest_main GTest::gmock
                                           nlohmann_json::nlohmann_json opencv_videoio)
    target_compile_definitions(test_cli PRIVATE QUARROW_CLI_EXE="$<TARGET_FILE:quarrow_cli>")
    add_dependencies(test_cli quarrow_cli)
    if(TARGET quarrow_samples)
        # The bundled quick-start data, checked as the demo runs it.
        add_dependencies(test_cli quarrow_samples)
        target_compile_definitions(test_cli PRIVATE
            QUARROW_SAMPLES_DIR="${PROJECT_BINARY_DIR}/share/quarrow/samples")
    endif()
    if(EXISTS ${PROJECT_SOURCE_DIR}/data/demo/vehicle.engine)
        # The trained demo models, run through the tool on their scenes.
        target_compile_definitions(test_cli PRIVATE
            QUARROW_DEMO_DIR="${PROJECT_SOURCE_DIR}/data/demo")
    endif()
    quarrow_warnings(test_cli)
    gtest_discover_tests(test_cli DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "cli")
endif()

# Tests of the tool's pieces, linked against its core library:
# tests/cli/core/test_<name>.cpp -> test_cli_<name>.
if(TARGET quarrow_cli_core AND QUARROW_PLATFORM STREQUAL "cpu")
    file(GLOB QUARROW_CLI_UNIT_TESTS CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_LIST_DIR}/../cli/core/test_*.cpp)
    foreach(test_file ${QUARROW_CLI_UNIT_TESTS})
        get_filename_component(test_name ${test_file} NAME_WE)
        string(REGEX REPLACE "^test_" "test_cli_" test_name ${test_name})
        add_executable(${test_name} ${test_file})
        target_link_libraries(${test_name} PRIVATE quarrow_cli_core quarrow_test_support
                                                   GTest::gtest_main GTest::gmock)
        quarrow_warnings(${test_name})
        gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "cli")
    endforeach()
endif()

# The demo figures quoted in README.md and docs/cli.md, measured again.
if(TARGET quarrow_cli AND QUARROW_PLATFORM STREQUAL "cpu" AND QUARROW_FIXTURE_PYTHON
   AND EXISTS ${PROJECT_SOURCE_DIR}/data/demo/vehicle.engine)
    add_test(NAME demo_figures_in_readme
             COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../cli/check_demo_figures.sh
                     $<TARGET_FILE:quarrow_cli> ${PROJECT_SOURCE_DIR} ${QUARROW_FIXTURE_PYTHON})
    set_tests_properties(demo_figures_in_readme PROPERTIES LABELS "cli" TIMEOUT 600)
endif()

# What a new user meets first: the human form of a run, messages, the rough edges.
if(TARGET quarrow_cli AND QUARROW_PLATFORM STREQUAL "cpu")
    add_executable(test_cli_new_user ${CMAKE_CURRENT_LIST_DIR}/../cli/test_cli_new_user.cpp)
    target_link_libraries(test_cli_new_user PRIVATE quarrow_test_support GTest::gtest_main
                                                    nlohmann_json::nlohmann_json opencv_videoio)
    target_compile_definitions(test_cli_new_user PRIVATE
        QUARROW_CLI_EXE="$<TARGET_FILE:quarrow_cli>")
    add_dependencies(test_cli_new_user quarrow_cli)
    if(TARGET quarrow_samples)
        add_dependencies(test_cli_new_user quarrow_samples)
        target_compile_definitions(test_cli_new_user PRIVATE
            QUARROW_SAMPLES_DIR="${PROJECT_BINARY_DIR}/share/quarrow/samples")
    endif()
    if(EXISTS ${PROJECT_SOURCE_DIR}/data/demo/vehicle.engine)
        target_compile_definitions(test_cli_new_user PRIVATE
            QUARROW_DEMO_DIR="${PROJECT_SOURCE_DIR}/data/demo")
    endif()
    quarrow_warnings(test_cli_new_user)
    gtest_discover_tests(test_cli_new_user DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "cli" TIMEOUT 300)
endif()
