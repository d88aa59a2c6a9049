# Checks that the SVG drawing FILE holds every regular expression of EXPECT (separated by @@).
file(READ "${FILE}" svg)
string(REPLACE "@@" ";" EXPECT "${EXPECT}")
foreach(re IN LISTS EXPECT)
  if(NOT svg MATCHES "${re}")
    message(FATAL_ERROR "${FILE} does not match '${re}'")
  endif()
endforeach()
