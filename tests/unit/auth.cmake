hallorn_unit_test(auth_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_test.cpp LIBS hallorn_auth)
hallorn_unit_test(login_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/login_test.cpp LIBS hallorn_api)
