# Run by ctest before it runs the tests: adds one test per suite of HALVEK_TEST_BINARY, each
# running the whole suite in one process with HALVEK_TEST_ENV set.
execute_process(COMMAND "${HALVEK_TEST_BINARY}" --gtest_list_tests
                OUTPUT_VARIABLE _hvk_list RESULT_VARIABLE _hvk_rc)
if(NOT _hvk_rc EQUAL 0)
  message(FATAL_ERROR "${HALVEK_TEST_BINARY} --gtest_list_tests failed (${_hvk_rc})")
endif()
# Suite lines start in the first column and end in a full stop; test lines are indented.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." _hvk_suites "${_hvk_list}")
foreach(_hvk_suite IN LISTS _hvk_suites)
  string(REGEX REPLACE "^\n?(.*)\\.$" "\\1" _hvk_suite "${_hvk_suite}")
  add_test("${_hvk_suite}" "${HALVEK_TEST_BINARY}" "--gtest_filter=${_hvk_suite}.*")
  set_tests_properties("${_hvk_suite}" PROPERTIES ENVIRONMENT "${HALVEK_TEST_ENV}")
endforeach()
