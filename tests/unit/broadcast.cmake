hallorn_unit_test(broadcast_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/broadcast_packet_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/broadcast_listener_test.cpp
  LIBS hallorn_broadcast)
