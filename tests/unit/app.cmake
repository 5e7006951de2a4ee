hallorn_unit_test(options_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/options_test.cpp LIBS hallorn_app_options)
# Built from its source, so the test needs only the web servers' library.
hallorn_unit_test(tls_identity_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tls_identity_test.cpp
          ${PROJECT_SOURCE_DIR}/src/app/tls_identity.cpp
  LIBS hallorn_http)
