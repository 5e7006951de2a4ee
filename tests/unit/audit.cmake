hallorn_unit_test(audit_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audit_test.cpp LIBS hallorn_audit)
