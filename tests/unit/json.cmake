hallorn_unit_test(json_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_test.cpp LIBS hallorn_json)
