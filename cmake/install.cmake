# What `cmake --install` puts where, in two components that become the two Debian packages:
# `programs` (kx-linux-compat: the helper, kxc, their manual pages, completion and guides) and
# `dev` (libkx-client-dev: the client library, its headers, CMake package and pkg-config file).
# Nothing here grants the helper a capability: that is a decision for whoever installs it (see
# the README), not something an install should do behind their back.

include(CMakePackageConfigHelpers)

set(KX_MAINTAINER "kx_linux_compat maintainers <maintainers@kx-linux-compat.invalid>" CACHE STRING
    "Maintainer of the Debian packages, as: Name <address>")
set(kx_package_name kx-linux-compat)  # Debian package names allow no underscore
set(kx_dev_package_name libkx-client-dev)
set(kx_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kx_package_name})
set(kx_dev_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kx_dev_package_name})
set(kx_ffi_package_name libkx-client1)  # after the library's soname, libkx_client.so.1
set(kx_ffi_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kx_ffi_package_name})

# --- programs ------------------------------------------------------------------------------

# kxc looks for the helper in its own directory, so the two always go to the same place.
install(TARGETS kx_linux_compat RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
if(TARGET kxc)
  install(TARGETS kxc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  if(BUILD_SHARED_LIBS)
    set_target_properties(kxc PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  # Made from the commands' declarations (bin/kxc/CMakeLists.txt).
  install(FILES ${PROJECT_BINARY_DIR}/completion/kxc
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT programs)
endif()
if(kx_man_pages)
  install(FILES ${kx_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
endif()
install(FILES README.md CHANGELOG.md docs/protocol.md DESTINATION ${kx_doc_dir}
        COMPONENT programs)
# A package carries the license in its copyright file instead (below).
install(FILES LICENSE DESTINATION ${kx_doc_dir} COMPONENT unpackaged)

# --- dev: the client library ---------------------------------------------------------------

# The public headers and what they include, under include/kx/ so that hosts write the same
# `#include "client/kx_client.h"` as this project does, with include/kx as include path.
set(kx_installed_headers
  base/result.h
  base/unique_fd.h
  protocol/adaptive_spin.h
  protocol/buffered_reader.h
  protocol/buffered_writer.h
  protocol/messages.h
  protocol/stream_error.h
  protocol/wire.h
  client/child_process.h
  client/client_error.h
  client/kx_client.h
  client/kx_client_c.h
  client/address_expression.h
  client/modules.h
  client/pe_header.h
  client/trace.h
  client/typed_value.h)
# Every project header that an installed header includes must be installed too; a missing one
# would only show when a host compiles against the package.
foreach(header ${kx_installed_headers})
  file(STRINGS ${header} includes REGEX "^#include \"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    if(NOT included IN_LIST kx_installed_headers)
      message(FATAL_ERROR "${header} includes ${included}, which is not installed")
    endif()
  endforeach()
endforeach()
foreach(header ${kx_installed_headers})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kx/${folder} COMPONENT dev)
endforeach()

# A static client library needs the protocol, procfs and base archives beside it; a shared one
# holds them.
get_target_property(kx_client_type kx_client TYPE)
set(kx_library_targets kx_client)
set(kx_pc_libraries "-lkx_client")
if(kx_client_type STREQUAL "STATIC_LIBRARY")
  list(APPEND kx_library_targets kx_protocol kx_procfs kx_base)
  # C hosts link with the C compiler, which does not bring the C++ runtime by itself.
  string(APPEND kx_pc_libraries " -lkx_protocol -lkx_procfs -lkx_base -lstdc++")
endif()
install(TARGETS ${kx_library_targets} EXPORT kx_client_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_COMPONENT dev)

set(kx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kx_client)
install(EXPORT kx_client_targets NAMESPACE kx:: FILE kx_client-targets.cmake
        DESTINATION ${kx_cmake_dir} COMPONENT dev)
configure_package_config_file(cmake/kx_client-config.cmake.in
  ${PROJECT_BINARY_DIR}/kx_client-config.cmake
  INSTALL_DESTINATION ${kx_cmake_dir}
  PATH_VARS CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kx_client-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kx_client-config.cmake
              ${PROJECT_BINARY_DIR}/kx_client-config-version.cmake
        DESTINATION ${kx_cmake_dir} COMPONENT dev)

# The pkg-config file names the prefix it is installed under, which `cmake --install --prefix`
# and the package builder choose only at install time: it is written then.
set(KX_PC_PREFIX "@KX_PC_PREFIX@")  # kept for the second pass
configure_file(cmake/kx_client.pc.in ${PROJECT_BINARY_DIR}/kx_client.pc.in @ONLY)
install(CODE "
  set(KX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${PROJECT_BINARY_DIR}/kx_client.pc.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/kx_client.pc\"
                 @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/kx_client.pc\")"
  COMPONENT dev)

install(DIRECTORY examples/ DESTINATION ${kx_dev_doc_dir}/examples COMPONENT dev)
install(FILES docs/hosts.md DESTINATION ${kx_dev_doc_dir} COMPONENT dev)

# --- ffi: libkx_client.so.1, the C interface for foreign-function interfaces -----------------

# Python's ctypes and the like load it by its soname. No libkx_client.so beside it: hosts that
# link -lkx_client get the static library as before (client/ffi.cmake).
if(TARGET kx_client_ffi)
  install(TARGETS kx_client_ffi
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ffi NAMELINK_SKIP
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# --- What a Debian package must carry, apart from a plain install ----------------------------

# Each package's own copyright file and changelog; `cmake --install` without a component (a
# plain install) leaves them out, the package builder installs them component by component.
configure_file(cmake/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
foreach(component programs dev ffi)
  if(component STREQUAL "programs")
    set(kx_deb_package ${kx_package_name})
    set(kx_deb_doc_dir ${kx_doc_dir})
  elseif(component STREQUAL "ffi")
    set(kx_deb_package ${kx_ffi_package_name})
    set(kx_deb_doc_dir ${kx_ffi_doc_dir})
  else()
    set(kx_deb_package ${kx_dev_package_name})
    set(kx_deb_doc_dir ${kx_dev_doc_dir})
  endif()
  set(changelog ${PROJECT_BINARY_DIR}/debian/${kx_deb_package}/changelog)
  configure_file(cmake/changelog.Debian.in ${changelog} @ONLY)
  add_custom_command(OUTPUT ${changelog}.gz
    COMMAND gzip -9 -n -k -f ${changelog}
    DEPENDS ${changelog}
    VERBATIM)
  list(APPEND kx_debian_files ${changelog}.gz)
  install(FILES ${changelog}.gz ${PROJECT_BINARY_DIR}/debian/copyright
          DESTINATION ${kx_deb_doc_dir} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(kx_debian_files ALL DEPENDS ${kx_debian_files})
# The helper is static on purpose (see bin/kx_linux_compat/CMakeLists.txt).
install(FILES cmake/lintian-overrides RENAME ${kx_package_name}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT programs
        EXCLUDE_FROM_ALL)
