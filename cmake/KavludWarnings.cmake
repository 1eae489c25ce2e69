# Warnings every target of the project is built with. Targets opt in through
# kavlud_warnings(<target>) so third-party code is left alone.
function(kavlud_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wconversion -Wsign-conversion
    -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
  if(KAVLUD_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
