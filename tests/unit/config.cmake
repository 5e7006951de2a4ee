hallorn_unit_test(ini_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ini_test.cpp LIBS hallorn_config)
hallorn_unit_test(store_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/store_test.cpp LIBS hallorn_config)
