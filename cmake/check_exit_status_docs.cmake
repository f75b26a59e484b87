# cmake -DDEFINITION=bin/kxc/exit_status.txt -DREADME=README.md -P check_exit_status_docs.cmake
# Fails unless the README lists kxc's exit statuses in the words of their definition: an item
# "- **N**: text" for each, then the closing line as a sentence (line breaks may differ).
include(${CMAKE_CURRENT_LIST_DIR}/exit_status.cmake)
kx_read_exit_statuses("${DEFINITION}" codes status)
file(READ "${README}" readme)
string(REGEX REPLACE "[ \n]+" " " readme "${readme}")
set(missing "")
foreach(code IN LISTS codes)
  string(FIND "${readme}" "- **${code}**: ${status_${code}} " at)
  if(at EQUAL -1)
    string(APPEND missing "\n  - **${code}**: ${status_${code}}")
  endif()
endforeach()
kx_sentence("${status_closing}" closing)
string(FIND "${readme}" "${closing}" at)
if(at EQUAL -1)
  string(APPEND missing "\n  ${closing}")
endif()
if(missing)
  message(FATAL_ERROR "${README} does not list kxc's exit statuses as ${DEFINITION} "
                      "defines them; these lines are missing:${missing}")
endif()
