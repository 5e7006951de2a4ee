hallorn_unit_test(onvif_proxy_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/onvif_proxy_test.cpp
  LIBS hallorn_api)
