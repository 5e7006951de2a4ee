# net_probe runs the network readers inside namespaces that net_test builds.
add_executable(net_probe ${CMAKE_CURRENT_SOURCE_DIR}/net_probe.cpp)
target_link_libraries(net_probe PRIVATE hallorn_device)
set_target_properties(net_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

hallorn_unit_test(net_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/net_test.cpp LIBS hallorn_device)
target_compile_definitions(net_test PRIVATE NET_PROBE_PATH="$<TARGET_FILE:net_probe>")
add_dependencies(net_test net_probe)
