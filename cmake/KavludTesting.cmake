# kavlud_add_test(<name> [ASIO] [TIMEOUT <s>] LABELS <label>... SOURCES <file>...
#                 [LOOPBACK <file>...] [GUI <file>...] LIBS <target>...)
#
# One GoogleTest executable registered with CTest, one per area as a rule:
# every test program compiles the heavy library headers (Asio, JSON,
# GoogleTest) once per unit, so an area's unit, loopback and window tests
# share one program and its batches. Labels say what a test needs: "unit"
# (nothing), "loopback" (sockets on 127.0.0.1 against the local test
# service), "gui" (a window under Xvfb); "core" marks the protocol core,
# which CI runs once more under the sanitizers. The tests of SOURCES take
# LABELS; those of the files listed under LOOPBACK and GUI take "loopback"
# and "gui" instead, told apart by their tests' names. ASIO: the sources run Asio coroutines and take the
# GCC 12 exemptions of KavludGcc12.cmake.
function(kavlud_add_test name)
  if(NOT KAVLUD_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ASIO" "TIMEOUT" "LABELS;SOURCES;LOOPBACK;GUI;LIBS" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "kavlud_add_test(${name}): LABELS is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES} ${T_LOOPBACK} ${T_GUI})
  set_target_properties(${name} PROPERTIES KAVLUD_TEST_PROGRAM ON)
  kavlud_warnings(${name})
  # After the build type's flags, so it wins over their -O2.
  if(KAVLUD_O1 STREQUAL "tests" AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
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
  # discovery instead, from the list of tests it leaves in <name>_TESTS: all
  # take LABELS, then the tests of the LOOPBACK and GUI files their own.
  # CTest adds each LABELS setting to the test's labels, so every test is
  # labelled once.
  set(labels_text "if(${name}_TESTS)\n")
  if(T_LOOPBACK OR T_GUI)
    _kavlud_test_names(loopback_tests ${T_LOOPBACK})
    _kavlud_test_names(gui_tests ${T_GUI})
    string(APPEND labels_text
      "  set(_kavlud_loopback_tests [==[${loopback_tests}]==])\n"
      "  set(_kavlud_gui_tests [==[${gui_tests}]==])\n"
      "  foreach(_kavlud_test IN LISTS ${name}_TESTS)\n"
      "    set(_kavlud_labels [==[${T_LABELS}]==])\n"
      "    if(_kavlud_test MATCHES [==[^([A-Za-z0-9_]+/)?([A-Za-z0-9_]+[.][A-Za-z0-9_]+)]==])\n"
      "      list(FIND _kavlud_loopback_tests \"\${CMAKE_MATCH_2}\" _kavlud_loopback)\n"
      "      list(FIND _kavlud_gui_tests \"\${CMAKE_MATCH_2}\" _kavlud_gui)\n"
      "      if(NOT _kavlud_loopback EQUAL -1)\n"
      "        set(_kavlud_labels loopback)\n"
      "      elseif(NOT _kavlud_gui EQUAL -1)\n"
      "        set(_kavlud_labels gui)\n"
      "      endif()\n"
      "    endif()\n"
      "    set_tests_properties(\"\${_kavlud_test}\" PROPERTIES LABELS \"\${_kavlud_labels}\")\n"
      "  endforeach()\n")
  else()
    string(APPEND labels_text "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${T_LABELS}]==])\n")
  endif()
  string(APPEND labels_text "endif()\n")
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(GENERATE OUTPUT "${labels_file}" CONTENT "${labels_text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# _kavlud_test_names(<out> <file>...): the names (suite.test) of the tests
# that the TEST, TEST_F and TEST_P macros of <file>... define (generated files
# skipped).
function(_kavlud_test_names out)
  set(tests "")
  foreach(file IN LISTS ARGN)
    if(file MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    # A new test re-runs the configure step; each file is named once, as
    # Ninja refuses an input that two directories name.
    get_property(watched GLOBAL PROPERTY KAVLUD_TEST_NAME_SOURCES)
    if(NOT file IN_LIST watched)
      set_property(GLOBAL APPEND PROPERTY KAVLUD_TEST_NAME_SOURCES "${file}")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*TEST(_F|_P)?[ \t]*\\(")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*TEST(_F|_P)?[ \t]*\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)")
        list(APPEND tests "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
      endif()
    endforeach()
  endforeach()
  set(${out} ${tests} PARENT_SCOPE)
endfunction()
