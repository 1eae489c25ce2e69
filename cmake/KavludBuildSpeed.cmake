# What keeps the build fast, for every target of the project in one place:
# unity builds, shared precompiled headers, the linker and the amount of
# debug information.
# Every target built with kavlud_warnings() (every area library, tool, test
# and benchmark) takes them, so new areas need nothing of their own.
#
#  KAVLUD_PCH          precompile the heavy library headers (the standard
#                      library, fmt, nlohmann-json, Asio's coroutine parts and,
#                      for tests, GoogleTest) once per build and share them
#                      (REUSE_FROM) with every target. A source that needs
#                      other machine options than the rest (such as -mavx2)
#                      sets SKIP_PRECOMPILE_HEADERS: GCC reports a header it
#                      cannot use as a warning, which WERROR makes an error.
#  KAVLUD_LINKER       auto (mold, then lld, when installed), mold, lld or
#                      default (the compiler's own).
#  KAVLUD_DEBUG_INFO   empty (what the build type gives), lines (-g1: line
#                      tables, enough for backtraces and sanitizer reports) or
#                      none (-g0). scripts/test.sh builds with lines.
#  KAVLUD_UNITY        compile each target's sources in batches of
#                      KAVLUD_UNITY_BATCH files, each batch one unit (CMake's
#                      UNITY_BUILD), so the library headers are parsed once
#                      per batch instead of once per file. A file that cannot
#                      share a unit sets SKIP_UNITY_BUILD_INCLUSION; files
#                      with their own compile options are built alone anyway.
#  KAVLUD_O1           off, tests or all: compile the test programs' own
#                      sources (tests) or every target of the project (all)
#                      with -O1 over an optimised build type's -O2. The
#                      tests' units are half of the build's compile time and
#                      gain nothing from -O2; the libraries' units compile in
#                      about a quarter less time at -O1, and the test run
#                      needs no more speed than -O1 gives. A build for use or
#                      for benchmark figures keeps off. scripts/test.sh
#                      builds with all.

option(KAVLUD_PCH "Precompile the heavy library headers once and share them across targets" OFF)
set(KAVLUD_LINKER "default" CACHE STRING "Linker: default, auto, mold or lld")
set_property(CACHE KAVLUD_LINKER PROPERTY STRINGS default auto mold lld)
set(KAVLUD_DEBUG_INFO "" CACHE STRING "Debug information: empty (the build type's), lines or none")
set_property(CACHE KAVLUD_DEBUG_INFO PROPERTY STRINGS "" lines none)
option(KAVLUD_UNITY "Compile each target's sources in batches (unity build)" OFF)
set(KAVLUD_UNITY_BATCH 8 CACHE STRING "Source files per unit in a unity build")
set(KAVLUD_O1 "off" CACHE STRING "Compile with -O1 over the build type's -O2: off, tests or all")
set_property(CACHE KAVLUD_O1 PROPERTY STRINGS off tests all)
if(NOT KAVLUD_O1 MATCHES "^(off|tests|all)$")
  message(FATAL_ERROR "KAVLUD_O1 must be off, tests or all, not '${KAVLUD_O1}'")
endif()
# Directory options come after the build type's flags, so this -O1 wins
# over their -O2; the test programs take theirs in kavlud_add_test(). GCC 12
# at -O1 takes a std::optional<double> or <uint16_t> that is read only once
# engaged for one that may be read uninitialised; other builds keep the
# warning.
if(KAVLUD_O1 STREQUAL "all" AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  add_compile_options(-O1 $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()

# kavlud_use_unity_build(<target>): batches <target>'s sources when
# KAVLUD_UNITY is on. GCC's -Wsubobject-linkage is meant for classes defined
# in headers and takes every file a unit includes for one: in a batch it
# reports each coroutine frame that holds a value of a type of its own
# source's anonymous namespace. The batch units alone switch it off; sources
# built on their own and a build without KAVLUD_UNITY keep it.
function(kavlud_use_unity_build target)
  if(NOT KAVLUD_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KAVLUD_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE
                          "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
  endif()
endfunction()

# ---- Debug information ----
# Target options come after the build type's flags, so -g1/-g0 win over -g.
if(KAVLUD_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(KAVLUD_DEBUG_INFO STREQUAL "none")
  add_compile_options(-g0)
elseif(NOT KAVLUD_DEBUG_INFO STREQUAL "")
  message(FATAL_ERROR "KAVLUD_DEBUG_INFO must be empty, lines or none, not '${KAVLUD_DEBUG_INFO}'")
endif()

# ---- Linker ----
include(CheckLinkerFlag)
set(kavlud_linker "")
if(KAVLUD_LINKER STREQUAL "auto")
  foreach(candidate mold lld)
    find_program(KAVLUD_${candidate}_PROGRAM NAMES ${candidate} ld.${candidate})
    if(KAVLUD_${candidate}_PROGRAM)
      check_linker_flag(CXX "-fuse-ld=${candidate}" KAVLUD_LINKER_${candidate}_WORKS)
      if(KAVLUD_LINKER_${candidate}_WORKS)
        set(kavlud_linker ${candidate})
        break()
      endif()
    endif()
  endforeach()
elseif(KAVLUD_LINKER STREQUAL "mold" OR KAVLUD_LINKER STREQUAL "lld")
  check_linker_flag(CXX "-fuse-ld=${KAVLUD_LINKER}" KAVLUD_LINKER_${KAVLUD_LINKER}_WORKS)
  if(NOT KAVLUD_LINKER_${KAVLUD_LINKER}_WORKS)
    message(FATAL_ERROR "KAVLUD_LINKER=${KAVLUD_LINKER}, but the compiler cannot link with it (is it installed?)")
  endif()
  set(kavlud_linker ${KAVLUD_LINKER})
elseif(NOT KAVLUD_LINKER STREQUAL "default")
  message(FATAL_ERROR "KAVLUD_LINKER must be auto, mold, lld or default, not '${KAVLUD_LINKER}'")
endif()
if(kavlud_linker)
  add_link_options(-fuse-ld=${kavlud_linker})
  message(STATUS "Linking with ${kavlud_linker}")
endif()

# ---- Shared precompiled headers ----
# Two headers for the whole build: kavlud_pch for library and program code,
# kavlud_test_pch (the same plus GoogleTest) for the test programs. Beast is
# left out on purpose: only its few stream sources include it.
set(KAVLUD_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread> <utility>
  <variant> <vector>)
set(KAVLUD_PCH_ASIO
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)

# kavlud_interface_definitions(<out> <target>...): BOOST_ASIO_NO_DEPRECATED
# (what kavlud_common gives the code that includes Asio) and the definitions
# the targets give their users.
function(kavlud_interface_definitions out)
  set(definitions BOOST_ASIO_NO_DEPRECATED)
  foreach(lib IN LISTS ARGN)
    get_target_property(lib_definitions ${lib} INTERFACE_COMPILE_DEFINITIONS)
    if(lib_definitions)
      list(APPEND definitions ${lib_definitions})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES definitions)
  set(${out} ${definitions} PARENT_SCOPE)
endfunction()

# kavlud_setup_precompiled_headers(): makes the two shared headers from what
# this configuration found (call after the find_package calls).
function(kavlud_setup_precompiled_headers)
  if(NOT KAVLUD_PCH OR KAVLUD_FUZZ)
    return()
  endif()
  set(headers ${KAVLUD_PCH_STD})
  set(libs "")
  if(TARGET fmt::fmt)
    list(APPEND headers <fmt/format.h>)
    list(APPEND libs fmt::fmt)
  endif()
  if(TARGET nlohmann_json::nlohmann_json)
    list(APPEND headers <nlohmann/json.hpp>)
    list(APPEND libs nlohmann_json::nlohmann_json)
  endif()
  if(TARGET Boost::headers)
    list(APPEND headers ${KAVLUD_PCH_ASIO})
    list(APPEND libs Boost::headers)
  endif()
  # A header is used only where the macros it saw are defined alike, so the
  # definitions these libraries give their users go to every target that
  # uses the header, whether it links them or not.
  kavlud_interface_definitions(definitions ${libs})
  set_property(GLOBAL PROPERTY KAVLUD_PCH_DEFINITIONS ${definitions})
  set(test_libs ${libs})
  if(KAVLUD_BUILD_TESTS)
    list(APPEND test_libs GTest::gmock GTest::gtest)
  endif()
  kavlud_interface_definitions(test_definitions ${test_libs})
  set_property(GLOBAL PROPERTY KAVLUD_TEST_PCH_DEFINITIONS ${test_definitions})

  set(source "${CMAKE_BINARY_DIR}/kavlud_pch.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "// The shared precompiled headers are built with this empty source.\n")

  add_library(kavlud_pch OBJECT "${source}")
  target_link_libraries(kavlud_pch PRIVATE ${libs})
  target_compile_definitions(kavlud_pch PRIVATE ${definitions})
  target_precompile_headers(kavlud_pch PRIVATE ${headers})
  kavlud_warning_options(kavlud_pch)

  if(KAVLUD_BUILD_TESTS)
    add_library(kavlud_test_pch OBJECT "${source}")
    target_link_libraries(kavlud_test_pch PRIVATE ${test_libs})
    target_compile_definitions(kavlud_test_pch PRIVATE ${test_definitions})
    target_precompile_headers(kavlud_test_pch PRIVATE ${headers} <gtest/gtest.h> <gmock/gmock.h>)
    kavlud_warning_options(kavlud_test_pch)
  endif()
endfunction()

# kavlud_use_precompiled_headers(<target> [TEST]): <target> compiles with the
# shared header (the test one with TEST).
function(kavlud_use_precompiled_headers target)
  cmake_parse_arguments(P "TEST" "" "" ${ARGN})
  set(pch kavlud_pch)
  set(definitions_property KAVLUD_PCH_DEFINITIONS)
  if(P_TEST)
    set(pch kavlud_test_pch)
    set(definitions_property KAVLUD_TEST_PCH_DEFINITIONS)
  endif()
  if(TARGET ${pch})
    target_precompile_headers(${target} REUSE_FROM ${pch})
    get_property(definitions GLOBAL PROPERTY ${definitions_property})
    target_compile_definitions(${target} PRIVATE ${definitions})
  endif()
endfunction()

# A source built with its own machine options (-mavx2 and the like) cannot
# use the shared header; at the end of the configure step every such source
# of every target is switched to compiling without it.
function(kavlud_skip_pch_for_machine_options dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT reuse)
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    foreach(s IN LISTS sources)
      if(NOT IS_ABSOLUTE "${s}")
        set(s "${source_dir}/${s}")
      endif()
      get_source_file_property(options "${s}" TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      if(options MATCHES "(^|;)-m")
        set_source_files_properties("${s}" TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kavlud_skip_pch_for_machine_options("${sub}")
  endforeach()
endfunction()
if(KAVLUD_PCH)
  cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL kavlud_skip_pch_for_machine_options
                 "${PROJECT_SOURCE_DIR}")
endif()

# ccache caches compiles that use a precompiled header only with these two
# sloppiness settings; builds configured with ccache as their launcher get
# them through the environment of each compile.
if(KAVLUD_PCH AND NOT KAVLUD_FUZZ AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  find_program(KAVLUD_ENV_PROGRAM env REQUIRED)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${KAVLUD_ENV_PROGRAM}" "CCACHE_SLOPPINESS=pch_defines,time_macros"
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
