hallorn_unit_test(http_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/http_test.cpp
  LIBS hallorn_http ssl crypto)
