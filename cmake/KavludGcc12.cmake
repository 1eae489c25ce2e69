# GCC 12 false warnings, switched off in one place.
#
# At -O2 GCC 12 reports two things in code that inlines Asio that are not
# there: possible null dereferences in Asio's executor, thread-pool and
# shared_ptr internals (-Wnull-dereference), and a mismatched new/delete for
# coroutine frames that Asio's frame allocator both allocates and frees
# (-Wmismatched-new-delete). Only targets and files built on Asio coroutines
# take the exemption; everything else keeps both warnings as errors.

set(KAVLUD_GCC12_ASIO_EXEMPTIONS "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(KAVLUD_GCC12_ASIO_EXEMPTIONS -Wno-null-dereference -Wno-mismatched-new-delete)
endif()

# kavlud_asio_exemptions(<target>...): the exemption for whole targets
# (targets that do not exist, such as tests in a build without them, are
# skipped).
function(kavlud_asio_exemptions)
  foreach(t IN LISTS ARGN)
    if(TARGET ${t} AND KAVLUD_GCC12_ASIO_EXEMPTIONS)
      target_compile_options(${t} PRIVATE ${KAVLUD_GCC12_ASIO_EXEMPTIONS})
    endif()
  endforeach()
endfunction()

# kavlud_exempt_sources(<target> "<option>;..." <file>...): warning options
# for single files of <target> that otherwise keeps the warnings. A unity
# build compiles a file with options of its own alone, outside the target's
# batches; there the options go to the whole target instead, and a build
# without KAVLUD_UNITY keeps checking the other files.
function(kavlud_exempt_sources target options)
  if(NOT options)
    return()
  endif()
  if(KAVLUD_UNITY)
    target_compile_options(${target} PRIVATE ${options})
  else()
    set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS ${options})
  endif()
endfunction()

# kavlud_asio_exempt_sources(<target> <file>...): the Asio exemption for
# single files of <target>, as above.
function(kavlud_asio_exempt_sources target)
  kavlud_exempt_sources(${target} "${KAVLUD_GCC12_ASIO_EXEMPTIONS}" ${ARGN})
endfunction()
