# Renders manual pages into one plain-text file:
#   cmake -DRENDER=cmd|args -DCLEAN=cmd|args -DPAGES=a.1|b.1 -DOUT=file -P render_doc.cmake
# RENDER reads a page on its standard input; CLEAN (may be empty) filters
# RENDER's output.  The pages follow one another, in the order given.
string(REPLACE "|" ";" render "${RENDER}")
string(REPLACE "|" ";" clean "${CLEAN}")
string(REPLACE "|" ";" pages "${PAGES}")
set(text "")
foreach(page IN LISTS pages)
  if(clean)
    execute_process(COMMAND ${render} COMMAND ${clean} INPUT_FILE ${page}
      OUTPUT_VARIABLE out RESULTS_VARIABLE rc)
  else()
    execute_process(COMMAND ${render} INPUT_FILE ${page} OUTPUT_VARIABLE out RESULTS_VARIABLE rc)
  endif()
  foreach(r IN LISTS rc)
    if(NOT r EQUAL 0)
      message(FATAL_ERROR "rendering ${page} failed: ${rc}")
    endif()
  endforeach()
  if(NOT text STREQUAL "")
    string(APPEND text "\n\n")
  endif()
  string(APPEND text "${out}")
endforeach()
file(WRITE ${OUT} "${text}")
