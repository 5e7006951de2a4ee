hallorn_unit_test(options_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/options_test.cpp LIBS hallorn_app_options)
