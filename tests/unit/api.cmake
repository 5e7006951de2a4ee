hallorn_unit_test(router_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/router_test.cpp LIBS hallorn_api)
hallorn_unit_test(binding_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/binding_test.cpp LIBS hallorn_api)
hallorn_unit_test(screen_triggers_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/screen_triggers_test.cpp LIBS hallorn_api)
hallorn_unit_test(device_info_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_info_test.cpp LIBS hallorn_api)
