# The GStreamer elements: pipelines built in a test process (the elements registered as a
# static plugin), and the plugin module run by gst-launch-1.0 and Python as users run them.
if(TARGET gstquarrow AND TARGET quarrow_cli AND QUARROW_PLATFORM STREQUAL "cpu" AND
   EXISTS ${PROJECT_SOURCE_DIR}/data/demo/vehicle.engine)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QUARROW_GST_TEST REQUIRED IMPORTED_TARGET
        gstreamer-app-1.0 gstreamer-check-1.0)
    add_executable(test_gst_elements ${CMAKE_CURRENT_LIST_DIR}/../gst/test_gst_elements.cpp)
    target_link_libraries(test_gst_elements PRIVATE gstquarrow_elements quarrow_test_support
        GTest::gtest_main PkgConfig::QUARROW_GST_TEST opencv_videoio)
    target_compile_definitions(test_gst_elements PRIVATE
        QUARROW_CLI_EXE="$<TARGET_FILE:quarrow_cli>"
        QUARROW_DEMO_DIR="${PROJECT_SOURCE_DIR}/data/demo")
    add_dependencies(test_gst_elements quarrow_cli)
    quarrow_warnings(test_gst_elements)
    gtest_discover_tests(test_gst_elements DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "gst" TIMEOUT 300
        ENVIRONMENT "GST_PLUGIN_PATH=;GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/gst-registry-static.bin")
endif()

# The plugin module from gst-launch-1.0 and from Python, with the registry in the build so
# that the user's own stays untouched.
if(TARGET gstquarrow AND TARGET quarrow_cli AND QUARROW_PLATFORM STREQUAL "cpu" AND
   EXISTS ${PROJECT_SOURCE_DIR}/data/demo/vehicle.engine)
    set(_quarrow_gst_env
        "GST_PLUGIN_PATH=${QUARROW_GST_PLUGIN_DIR}"
        "GST_REGISTRY=${CMAKE_CURRENT_BINARY_DIR}/gst-registry.bin")
    find_program(QUARROW_GST_LAUNCH gst-launch-1.0)
    if(QUARROW_GST_LAUNCH)
        foreach(scenario draw jsonl badengine)
            add_test(NAME gst_launch.${scenario}
                     COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../gst/gst_launch_test.sh
                             $<TARGET_FILE:quarrow_cli> ${PROJECT_SOURCE_DIR}/data/demo ${scenario})
            set_tests_properties(gst_launch.${scenario} PROPERTIES LABELS "gst" TIMEOUT 300
                                 ENVIRONMENT "${_quarrow_gst_env}")
        endforeach()
    endif()
    if(QUARROW_FIXTURE_PYTHON)
        execute_process(COMMAND ${QUARROW_FIXTURE_PYTHON} -c
                        "import gi; gi.require_version('Gst', '1.0')"
                        RESULT_VARIABLE _quarrow_gi_rc OUTPUT_QUIET ERROR_QUIET)
        if(_quarrow_gi_rc EQUAL 0)
            add_test(NAME gst_python
                     COMMAND ${QUARROW_FIXTURE_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../gst/test_gst_python.py
                             $<TARGET_FILE:quarrow_cli> ${PROJECT_SOURCE_DIR}/data/demo)
            set_tests_properties(gst_python PROPERTIES LABELS "gst" TIMEOUT 300
                                 ENVIRONMENT "${_quarrow_gst_env}")
        else()
            message(STATUS "quarrow: ${QUARROW_FIXTURE_PYTHON} has no GStreamer bindings "
                           "(python3-gi, gir1.2-gstreamer-1.0); gst_python is not run")
        endif()
    endif()
endif()
