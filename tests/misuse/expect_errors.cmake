# cmake -DCXX=... -DINCLUDE=... -DSOURCE=... -P expect_errors.cmake
# Compiles SOURCE for syntax only once for each case below, with -DMISUSE=<n> and
# the case's flags: case 0 must compile, every other must fail with its reason.
# Each case: its number, its flags (";"-free, space-separated), the reason's pattern.
set(cases
  "0||"
  "1||use of deleted function.*Uint"
  "2||use of deleted function.*Int"
  "3||use of deleted function.*Int"
  "4||use of deleted function.*Int"
  "5||use of deleted function.*Int"
  "6||use of deleted function.*Int"
  "0|-D_GLIBCXX_DEBUG|#error.*built without _GLIBCXX_DEBUG"
  "0|-fno-rtti|#error.*need RTTI"
  "0|-D_GLIBCXX_USE_CXX11_ABI=0|#error.*C\\+\\+11 string ABI")
set(failures "")
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([0-9]+)\\|([^|]*)\\|(.*)$" parts "${case}")
  set(misuse "${CMAKE_MATCH_1}")
  set(flags "${CMAKE_MATCH_2}")
  set(reason "${CMAKE_MATCH_3}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(
    COMMAND ${CXX} -std=c++20 -Wall -Wextra -fsyntax-only -I${INCLUDE} -DMISUSE=${misuse}
            ${flags} ${SOURCE}
    RESULT_VARIABLE status
    ERROR_VARIABLE diagnostics
    OUTPUT_VARIABLE diagnostics)
  if(reason STREQUAL "")
    if(NOT status EQUAL 0)
      string(APPEND failures "MISUSE=${misuse} ${flags}: should compile:\n${diagnostics}\n")
    endif()
  elseif(status EQUAL 0)
    string(APPEND failures "MISUSE=${misuse} ${flags}: compiled, should fail with: ${reason}\n")
  elseif(NOT diagnostics MATCHES "${reason}")
    string(APPEND failures "MISUSE=${misuse} ${flags}: failed without \"${reason}\":\n${diagnostics}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
