hallorn_unit_test(common_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/common_test.cpp LIBS hallorn_common)
hallorn_unit_test(executor_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/executor_test.cpp LIBS hallorn_common)
