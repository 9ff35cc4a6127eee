# The sinks, the spool and the service: tests/service/test_<name>.cpp -> test_service_<name>.
# The delivery tests start the real servers (mosquitto, redis-server) on 127.0.0.1.
if(TARGET quarrow_service)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QUARROW_TEST_MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
    pkg_check_modules(QUARROW_TEST_HIREDIS REQUIRED IMPORTED_TARGET hiredis)
    pkg_check_modules(QUARROW_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    file(GLOB QUARROW_SERVICE_TESTS CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_LIST_DIR}/../service/test_*.cpp)
    foreach(test_file ${QUARROW_SERVICE_TESTS})
        get_filename_component(test_name ${test_file} NAME_WE)
        string(REGEX REPLACE "^test_" "test_service_" test_name ${test_name})
        add_executable(${test_name} ${test_file})
        target_link_libraries(${test_name} PRIVATE quarrow_service quarrow_test_support
                              GTest::gtest_main PkgConfig::QUARROW_TEST_MOSQUITTO
                              PkgConfig::QUARROW_TEST_HIREDIS PkgConfig::QUARROW_TEST_HTTPLIB)
        if(TARGET quarrow_cli AND TARGET quarrow_samples)
            add_dependencies(${test_name} quarrow_cli quarrow_samples)
            target_compile_definitions(${test_name} PRIVATE
                QUARROW_CLI_EXE="$<TARGET_FILE:quarrow_cli>"
                QUARROW_SAMPLES_DIR="${PROJECT_BINARY_DIR}/share/quarrow/samples")
        endif()
        quarrow_warnings(${test_name})
        gtest_discover_tests(${test_name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "service")
    endforeach()
endif()
