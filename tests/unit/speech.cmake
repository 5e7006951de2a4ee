hallorn_unit_test(speech_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/speech_test.cpp LIBS hallorn_speech)
