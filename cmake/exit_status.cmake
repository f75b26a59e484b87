# kxc's exit statuses are defined once, in bin/kxc/exit_status.txt, as `kxc --help` shows them: a
# heading, an item "  N  text" for each status (a longer text goes on in lines indented by five
# spaces), and a closing line. The help includes the file as it is, the manual page gets the list
# that kx_exit_statuses_scd makes of it, and a test holds the README's list to the same texts
# (cmake/check_exit_status_docs.cmake). No text may hold a semicolon: CMake's lists split there.

# Sets `codes_var` to the list of statuses, <prefix>_<N> to the text of status N on one line, and
# <prefix>_closing to the closing line.
function(kx_read_exit_statuses path codes_var prefix)
  file(READ "${path}" text)
  if(text MATCHES ";")
    message(FATAL_ERROR "${path}: no semicolons, please")
  endif()
  string(REGEX REPLACE "\n     " " " text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(codes)
  set(closing)
  foreach(line IN LISTS lines)
    if(line MATCHES "^  ([0-9]+)  (.+)$")
      list(APPEND codes ${CMAKE_MATCH_1})
      set(${prefix}_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" PARENT_SCOPE)
    else()
      set(closing "${line}")
    endif()
  endforeach()
  set(${codes_var} ${codes} PARENT_SCOPE)
  set(${prefix}_closing "${closing}" PARENT_SCOPE)
endfunction()

# `text` as a sentence: the first letter capitalised.
function(kx_sentence text out_var)
  string(SUBSTRING "${text}" 0 1 first)
  string(SUBSTRING "${text}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(${out_var} "${first}${rest}" PARENT_SCOPE)
endfunction()

# The statuses as an scdoc list, each text a sentence, then the closing line.
function(kx_exit_statuses_scd path out_var)
  kx_read_exit_statuses("${path}" codes status)
  set(scd "")
  foreach(code IN LISTS codes)
    kx_sentence("${status_${code}}" sentence)
    string(APPEND scd "*${code}*\n\t${sentence}.\n\n")
  endforeach()
  kx_sentence("${status_closing}" sentence)
  string(APPEND scd "${sentence}")
  set(${out_var} "${scd}" PARENT_SCOPE)
endfunction()
