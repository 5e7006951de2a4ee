hallorn_unit_test(exec_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/exec_test.cpp LIBS hallorn_device)
