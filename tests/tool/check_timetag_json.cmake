# Runs `tdc timetag --json` (ARGS, recording to one file) and checks the per-channel counts
# against the totals: the rows are the channels and edges of EXPECT_ROWS ("CH:EDGE;..."), in
# channel and then edge order, each with tags; they add up to the reported tag count; and the
# file holds every one of them.
set(args ${ARGS})
execute_process(COMMAND ${TOOL} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 100)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "exit code ${rc}\n${out}${err}")
endif()

string(JSON tags GET "${out}" tags)
string(JSON stored GET "${out}" stored)
string(JSON rows LENGTH "${out}" channels)
set(seen "")
set(sum 0)
math(EXPR last "${rows} - 1")
foreach(i RANGE ${last})
  string(JSON channel GET "${out}" channels ${i} channel)
  string(JSON edge GET "${out}" channels ${i} edge)
  string(JSON count GET "${out}" channels ${i} count)
  if(NOT count GREATER 0)
    message(FATAL_ERROR "channel ${channel} ${edge} is listed with ${count} tags\n${out}")
  endif()
  list(APPEND seen "${channel}:${edge}")
  math(EXPR sum "${sum} + ${count}")
endforeach()
if(NOT "${seen}" STREQUAL "${EXPECT_ROWS}")
  message(FATAL_ERROR "rows '${seen}', expected '${EXPECT_ROWS}'\n${out}")
endif()
if(NOT sum EQUAL tags OR NOT stored EQUAL tags OR NOT tags GREATER 0)
  message(FATAL_ERROR "rows add up to ${sum}, ${stored} stored, ${tags} tags reported\n${out}")
endif()
