if(NOT TARGET PkgConfig::HIREDIS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
endif()
hallorn_unit_test(control_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/control_test.cpp
  LIBS hallorn_api PkgConfig::HIREDIS)
