# Installation and the Debian package: both programs into bin/, the guides into the package's
# documentation directory. Nothing here grants the helper a capability: that is a decision for
# whoever installs it (see the README), not something a package should do behind their back.

include(GNUInstallDirs)

set(kx_programs kx_linux_compat)
if(TARGET kxc)
  list(APPEND kx_programs kxc)
endif()
# kxc looks for the helper in its own directory, so the two always go to the same place.
install(TARGETS ${kx_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(kx_package_name kx-linux-compat)  # Debian package names allow no underscore
set(kx_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kx_package_name})
install(FILES README.md DESTINATION ${kx_doc_dir})
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/protocol.md)
  install(FILES docs/protocol.md DESTINATION ${kx_doc_dir})
endif()

set(CPACK_PACKAGE_NAME ${kx_package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Helper that inspects a Wine game's processes for a host application, and the kxc tool")
set(CPACK_PACKAGE_CONTACT "kx_linux_compat maintainers" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/out/" "/\\\\.git/" "/\\\\.cache/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kx_linux_compat is started by a desktop host application with pipes on its standard\n\
input and output. Over a compact binary protocol it finds the game's processes, lists\n\
their memory regions, reads their memory, and finds the game's Wine prefix and log file,\n\
all from /proc. kxc starts it by hand, shows what it sees, dumps memory and explains why\n\
reads fail.")
# setcap, to grant the helper CAP_SYS_PTRACE as the README describes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libcap2-bin)
# The helper is static; kxc needs the C and C++ runtimes. dpkg-shlibdeps finds them where
# installed, otherwise they are named here.
find_program(KX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
