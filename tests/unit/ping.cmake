hallorn_unit_test(ping_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ping_test.cpp LIBS hallorn_api hallorn_icmp)
