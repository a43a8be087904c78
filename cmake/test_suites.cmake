# Writes a CTest file that runs a GoogleTest executable one test suite per process: the
# sanitizer runtimes take a third of a second to start a large test executable, which run
# once per test was half of the sanitizer suite's time. Run after each link of the executable.
# -DEXE=<executable> -DOUT=<ctest file> -DTIMEOUT=<seconds per suite>
execute_process(COMMAND ${EXE} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed: ${status}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends with its name's dot, before any
  # comment naming a type or parameter.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([=[${suite}.*]=] [==[${EXE}]==] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${suite}.*]=] PROPERTIES TIMEOUT ${TIMEOUT})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
