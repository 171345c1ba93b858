# Registers the model checker's tests as ctest starts (a TEST_INCLUDE_FILES
# script): the checker lists its own scenarios and seeded faults, so that
# neither list is written twice. A test model.SCENARIO for each scenario, and
# model.seeded.FAULT for each fault, passing only on the checker's report for
# it. Needs `model`, the checker's path, and `cmake`, CMake's.

# A list that cannot be had, or a line of it that does not parse, is a test
# that fails saying so: no scenario or seed is ever left out unseen.
function(unreadable what why)
  add_test(model.unreadable.${what} "${cmake}" -E echo "channel_model ${what}: ${why}")
  set_tests_properties(model.unreadable.${what} PROPERTIES WILL_FAIL TRUE)
endfunction()

# listed(OPTION VAR): sets VAR to the lines `channel_model OPTION` prints, as
# a list; if it fails, to an empty list, with a failing test that says so.
function(listed option var)
  execute_process(COMMAND "${model}" ${option} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    unreadable(${option} "channel_model ${option} failed (${status}); run it to see why")
    set(${var} "" PARENT_SCOPE)
    return()
  endif()
  string(STRIP "${text}" text)
  string(REPLACE "\n" ";" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

listed(--list scenarios)
foreach(scenario IN LISTS scenarios)
  if(scenario MATCHES "^[A-Za-z0-9_]+$")
    add_test(model.${scenario} "${model}" ${scenario})
    set_tests_properties(model.${scenario} PROPERTIES TIMEOUT 300)
  else()
    unreadable(scenario "--list printed '${scenario}', not a scenario's name")
  endif()
endforeach()

listed(--seeds seeds)
foreach(seed IN LISTS seeds)
  if(seed MATCHES "^([A-Za-z0-9_]+) (.+)$")
    add_test(model.seeded.${CMAKE_MATCH_1} "${model}" --seed ${CMAKE_MATCH_1})
    set_tests_properties(model.seeded.${CMAKE_MATCH_1} PROPERTIES PASS_REGULAR_EXPRESSION "${CMAKE_MATCH_2}"
                                                                  TIMEOUT 300)
  else()
    unreadable(seed "--seeds printed '${seed}', not a seed's name and report")
  endif()
endforeach()
