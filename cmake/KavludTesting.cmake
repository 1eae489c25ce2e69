# kavlud_add_test(<name> [ASIO] LABELS <label>... SOURCES <file>... LIBS <target>...)
#
# One GoogleTest executable registered with CTest. Labels say what a test
# needs: "unit" (nothing), "loopback" (sockets on 127.0.0.1 against the local
# test service), "gui" (a window under Xvfb); "core" marks the protocol core,
# which CI runs once more under the sanitizers. ASIO: the sources run Asio
# coroutines and take the GCC 12 exemptions of KavludGcc12.cmake.
function(kavlud_add_test name)
  if(NOT KAVLUD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ASIO" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "kavlud_add_test(${name}): LABELS is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES KAVLUD_TEST_PROGRAM ON)
  kavlud_warnings(${name})
  # After the build type's flags, so it wins over their -O2.
  if(KAVLUD_TEST_O1 AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(T_ASIO)
    kavlud_asio_exemptions(${name})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests flattens its PROPERTIES, so only the first of several
  # labels survived and the rest became stray property names. Set them after
  # discovery instead, from the list of tests it leaves in <name>_TESTS.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(GENERATE OUTPUT "${labels_file}" CONTENT
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${T_LABELS}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
