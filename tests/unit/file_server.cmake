hallorn_unit_test(file_server_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_server_test.cpp LIBS hallorn_http)
hallorn_unit_test(front_end_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/front_end_test.cpp LIBS hallorn_api)
