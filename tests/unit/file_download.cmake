hallorn_unit_test(file_download_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/file_download_test.cpp LIBS hallorn_http)
