# Warnings every target of the project is built with. Targets opt in through
# kavlud_warnings(<target>) so third-party code is left alone; the same call
# gives them the unity build and the shared precompiled headers
# (KavludBuildSpeed.cmake), the test header for targets that kavlud_add_test
# made.
function(kavlud_warnings target)
  get_target_property(is_test ${target} KAVLUD_TEST_PROGRAM)
  if(is_test)
    kavlud_use_precompiled_headers(${target} TEST)
  else()
    kavlud_use_precompiled_headers(${target})
  endif()
  kavlud_use_unity_build(${target})
  kavlud_warning_options(${target})
endfunction()

# kavlud_warning_options(<target>): the warnings alone. The shared
# precompiled headers are built with them too, because -Wpedantic changes
# what the compiler predefines and a header must be built as it is used.
function(kavlud_warning_options target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(KAVLUD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
