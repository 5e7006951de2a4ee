if(NOT TARGET PkgConfig::HIREDIS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
endif()
hallorn_unit_test(bus_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bus_test.cpp
  LIBS hallorn_bus PkgConfig::HIREDIS)
hallorn_unit_test(query_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/query_test.cpp
  LIBS hallorn_common)
