hallorn_unit_test(events_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/events_test.cpp LIBS hallorn_events hallorn_http)
