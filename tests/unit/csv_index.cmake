hallorn_unit_test(csv_index_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/csv_index_test.cpp LIBS hallorn_device)
