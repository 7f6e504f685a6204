# cmake -DCXX=... -DSOURCE=... -DINCLUDE=... -P expect_warnings.cmake
# Compiles SOURCE for syntax only and checks that the compiler warns about a
# discarded result on exactly the lines marked "// warns", and on no other line.
execute_process(
  COMMAND ${CXX} -std=c++20 -Wall -Wextra -fsyntax-only -I${INCLUDE} ${SOURCE}
  RESULT_VARIABLE status
  ERROR_VARIABLE diagnostics
  OUTPUT_VARIABLE diagnostics)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the snippet does not compile:\n${diagnostics}")
endif()
file(STRINGS ${SOURCE} lines)
get_filename_component(name ${SOURCE} NAME)
set(number 0)
set(failures "")
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  string(REGEX MATCH "${name}:${number}:[0-9]+: warning: [^\n]*(nodiscard|ignoring return value)"
    warned "${diagnostics}")
  if(line MATCHES "// warns$" AND NOT warned)
    string(APPEND failures "line ${number} should warn: ${line}\n")
  elseif(NOT line MATCHES "// warns$" AND warned)
    string(APPEND failures "line ${number} should not warn: ${line}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}compiler said:\n${diagnostics}")
endif()
