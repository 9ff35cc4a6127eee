# The tool's pipeline pool is built into its concurrency test directly, so that the TSan
# build (which builds no tools) runs it too.
if(TARGET test_concurrency_task_pool)
    find_package(nlohmann_json 3 REQUIRED)
    target_sources(test_concurrency_task_pool PRIVATE
        ${PROJECT_SOURCE_DIR}/tools/quarrow/task_pool.cpp)
    target_include_directories(test_concurrency_task_pool PRIVATE ${PROJECT_SOURCE_DIR}/tools/quarrow)
    target_link_libraries(test_concurrency_task_pool PRIVATE nlohmann_json::nlohmann_json)
endif()
