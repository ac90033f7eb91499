# The shared library's dynamic symbols are the library's own: every defined
# one starts with Ptp or bmp_ (the BMP writer), so a host that has helpers of
# its own (clip, GetRed, swap_uint16, ...) never binds to the library's, and
# the public headers declare none of those helpers: a C file with its own
# static functions of those names compiles against every header.
#   cmake -DLIBRARY=... -DNM=... -DCC=... -DINCLUDE_DIR=... -DSOURCE=... -P exports_test.cmake

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} RESULT_VARIABLE result OUTPUT_VARIABLE exported
                ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${result}): ${err}")
endif()
string(REPLACE "\n" ";" lines "${exported}")
set(count 0)
set(foreign)
foreach(line IN LISTS lines)
  # "address type name"; absolute symbols (type A) name version nodes.
  if(NOT line MATCHES "^[0-9a-fA-F]* +([A-Za-z]) +([^ ]+)$")
    continue()
  endif()
  set(type ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  # Local symbols (lower-case types but u, a unique global) are not
  # exported: the MIPS dynamic symbol table lists some.
  if(type STREQUAL "A" OR (type MATCHES "^[a-z]$" AND NOT type STREQUAL "u"))
    continue()
  endif()
  math(EXPR count "${count} + 1")
  if(NOT name MATCHES "^(Ptp|bmp_)")
    list(APPEND foreign ${name})
  endif()
endforeach()
if(count LESS 100)
  message(FATAL_ERROR "only ${count} symbols read from ${LIBRARY}:\n${exported}")
endif()
if(foreign)
  message(FATAL_ERROR "exported without the library's prefix: ${foreign}")
endif()

execute_process(COMMAND ${CC} -std=c11 -Wall -Werror -fsyntax-only -I${INCLUDE_DIR} ${SOURCE}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "a host's own helper names clash with the public headers:\n${out}\n${err}")
endif()
message(STATUS "${count} exported symbols, all prefixed")
