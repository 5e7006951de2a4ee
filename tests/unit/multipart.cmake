hallorn_unit_test(multipart_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/multipart_test.cpp
  LIBS hallorn_http)
