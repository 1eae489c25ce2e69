# kavlud_add_test(<name> LABELS <label>... SOURCES <file>... LIBS <target>...)
#
# One GoogleTest executable registered with CTest. Labels say what a test
# needs: "unit" (nothing), "loopback" (sockets on 127.0.0.1 against the local
# test service), "gui" (a window under Xvfb); "core" marks the protocol core,
# which CI runs once more under the sanitizers.
function(kavlud_add_test name)
  if(NOT KAVLUD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "kavlud_add_test(${name}): LABELS is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  kavlud_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
