hallorn_unit_test(screen_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/screen_test.cpp LIBS hallorn_screen)
hallorn_unit_test(screen_driver_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/screen_driver_test.cpp
  LIBS hallorn_screen hallorn_bus)
# The measuring fonts of development and tests.
set(HALLORN_TEST_FONT "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc" CACHE FILEPATH
  "wqy-microhei.ttc (fonts-wqy-microhei): the screen tests' fonts")
target_compile_definitions(screen_test PRIVATE HALLORN_TEST_FONT="${HALLORN_TEST_FONT}")
target_compile_definitions(screen_driver_test PRIVATE HALLORN_TEST_FONT="${HALLORN_TEST_FONT}")
