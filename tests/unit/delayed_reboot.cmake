# Built from its own source: the task needs only the command runner.
hallorn_unit_test(delayed_reboot_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/delayed_reboot_test.cpp
          ${PROJECT_SOURCE_DIR}/src/api/delayed_reboot.cpp
  LIBS hallorn_device)
