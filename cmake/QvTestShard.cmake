# Runs one shard of a GoogleTest executable: every QV_SHARDS-th of its tests,
# starting with test number QV_SHARD (from 0), in one process, chosen by
# --gtest_filter. GoogleTest's own sharding variables would be inherited by
# the child processes that tests start from their own executable, so the
# selection goes on the command line instead.
#   cmake -DQV_TEST=<executable> -DQV_SHARDS=<n> -DQV_SHARD=<i> -P QvTestShard.cmake
execute_process(COMMAND ${QV_TEST} --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${QV_TEST} --gtest_list_tests failed (${status}):\n${listing}")
endif()

# The listing: "Suite." lines, each followed by "  Test" lines; parameterised
# ones carry a "  # GetParam() = ..." comment.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(index 0)
set(selected "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" name)
  if(name STREQUAL "" OR line MATCHES "^Running main")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    set(suite "${name}")
  else()
    math(EXPR chosen "${index} % ${QV_SHARDS}")
    if(chosen EQUAL QV_SHARD)
      list(APPEND selected "${suite}${name}")
    endif()
    math(EXPR index "${index} + 1")
  endif()
endforeach()

if(NOT selected)
  message(STATUS "no test in shard ${QV_SHARD} of ${QV_SHARDS} (${index} tests)")
  return()
endif()
list(JOIN selected ":" filter)
execute_process(COMMAND ${QV_TEST} --gtest_filter=${filter} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${QV_TEST} shard ${QV_SHARD} of ${QV_SHARDS} failed (${status})")
endif()
