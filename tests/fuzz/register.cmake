# Short runs of the fuzz targets built in ${HALLORN_FUZZ_BIN_DIR}, as tests.
set(HALLORN_FUZZ_SECONDS 30 CACHE STRING "Length of each fuzz run in the tests")
foreach(target IN ITEMS csv_paging icmp ini json multipart query screen_text token volume_packet)
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${target})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz.${target}
           COMMAND ${HALLORN_FUZZ_BIN_DIR}/${target}_fuzz
                   -max_total_time=${HALLORN_FUZZ_SECONDS} -timeout=10
                   -print_final_stats=1 ${corpus}
                   ${CMAKE_SOURCE_DIR}/tests/fuzz/seeds/${target})
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
