# The manual pages kxc(1) and kx_linux_compat(1), from their scdoc sources in docs/man, gzipped
# as Debian installs them. Optional: without scdoc (Debian package scdoc) there are none, unless
# KX_MAN is ON.

set(kx_man_pages)
string(TOUPPER "${KX_MAN}" kx_man_choice)
if(NOT KX_MAN AND NOT kx_man_choice STREQUAL "AUTO")
  return()
endif()
find_program(KX_SCDOC scdoc)
find_program(KX_GZIP gzip)
if(NOT KX_SCDOC OR NOT KX_GZIP)
  if(kx_man_choice STREQUAL "AUTO")
    message(STATUS "scdoc not found: no manual pages (install scdoc, or set KX_MAN=OFF)")
    return()
  endif()
  message(FATAL_ERROR "KX_MAN is ON, but scdoc or gzip is missing (Debian packages scdoc, gzip)")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/exit_status.cmake)
kx_exit_statuses_scd(${PROJECT_SOURCE_DIR}/bin/kxc/exit_status.txt KX_EXIT_STATUS_SCD)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/bin/kxc/exit_status.txt)

foreach(page kxc.1 kx_linux_compat.1)
  set(source ${PROJECT_BINARY_DIR}/man/${page}.scd)
  set(page_gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
  if(page STREQUAL "kxc.1")
    # kxc's list of commands comes from their declarations, filled in by kxc_docs.
    configure_file(docs/man/${page}.scd ${source}.in @ONLY)
    add_custom_command(
      OUTPUT ${source}
      COMMAND kxc_docs manual ${source}.in ${source}
      DEPENDS kxc_docs ${source}.in
      COMMENT "The commands of kxc for its manual page"
      VERBATIM)
  else()
    configure_file(docs/man/${page}.scd ${source} @ONLY)
  endif()
  # The page's date is the release's, so that a rebuild gives the same bytes.
  add_custom_command(
    OUTPUT ${page_gz}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KX_RELEASE_EPOCH}
            sh -c "\"$1\" < \"$2\" > \"$3\"" sh ${KX_SCDOC} ${source} ${PROJECT_BINARY_DIR}/man/${page}
    COMMAND ${KX_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/man/${page}
    DEPENDS ${source}
    COMMENT "Manual page ${page}"
    VERBATIM)
  list(APPEND kx_man_pages ${page_gz})
endforeach()
add_custom_target(kx_man ALL DEPENDS ${kx_man_pages})
