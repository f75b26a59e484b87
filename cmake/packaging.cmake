# The Debian packages, one per install component (cmake/install.cmake):
#   kx-linux-compat    the helper and kxc, their manual pages, completion and guides
#   libkx-client-dev   the client library for hosts: headers, archives, CMake and pkg-config
#   libkx-client1      libkx_client.so.1, the C interface for foreign-function interfaces
# `cmake --workflow --preset package` builds them into build/package.

set(CPACK_PACKAGE_NAME ${kx_package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KX_MAINTAINER})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/out/" "/\\\\.git/" "/\\\\.cache/")
# Directories the packages create get the usual 0755, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Each package's synopsis is the first line of its component's description. A summary for all
# packages (by default the project's description) would go before it, in both packages alike.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_COMPONENTS_ALL programs dev)
if(TARGET kx_client_ffi)
  list(APPEND CPACK_COMPONENTS_ALL ffi)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${kx_package_name})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
    "helper that inspects a Wine game's processes for a host application\n\
kx_linux_compat is started by a desktop host application with pipes on its\n\
standard input and output. Over a compact binary protocol it finds the\n\
processes of a Windows game running under Wine, lists their memory regions,\n\
reads their memory, and finds the game's Wine prefix and log file, all from\n\
/proc. kxc starts it by hand, shows what it sees, dumps memory and explains\n\
why reads fail.")
# setcap, to grant the helper CAP_SYS_PTRACE as the README describes.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_RECOMMENDS libcap2-bin)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${kx_dev_package_name})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "client library for hosts of the kx_linux_compat helper\n\
The library starts the kx_linux_compat helper with pipes on its standard\n\
input and output and speaks its protocol: one call per request, pipelined\n\
memory reads, and a trace of the conversation. It has a C++20 interface and\n\
a C interface for C hosts and foreign-function interfaces. This package holds\n\
the headers, the static library, a CMake package (find_package(kx_client))\n\
and a pkg-config file (kx_client).")
# Hosts start the helper that the other package installs.
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "${kx_package_name} (= ${PROJECT_VERSION})")

# The helper is static; kxc needs the C and C++ runtimes. dpkg-shlibdeps finds them where
# installed, otherwise they are named here.
set(CPACK_DEBIAN_FFI_PACKAGE_NAME ${kx_ffi_package_name})
set(CPACK_DEBIAN_FFI_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_FFI_DESCRIPTION
    "client library of the kx_linux_compat helper, C interface\n\
libkx_client.so.1 holds the C interface of the client library that starts the\n\
kx_linux_compat helper and speaks its protocol, for programs that load it at\n\
run time through a foreign-function interface, such as the kx_client Python\n\
package over ctypes. C and C++ hosts that link the library at build time use\n\
the static library of libkx-client-dev instead.")
set(CPACK_DEBIAN_FFI_PACKAGE_RECOMMENDS "${kx_package_name} (= ${PROJECT_VERSION})")
# The shlibs file and the ldconfig trigger that a shared library's package carries, written here:
# CPack's own calls ldconfig from maintainer scripts, which lintian rejects.
set(kx_ffi_control ${PROJECT_BINARY_DIR}/debian/${kx_ffi_package_name}/control)
file(WRITE ${kx_ffi_control}/shlibs
     "libkx_client ${PROJECT_VERSION_MAJOR} ${kx_ffi_package_name} (>= ${PROJECT_VERSION})\n")
file(WRITE ${kx_ffi_control}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_FFI_PACKAGE_CONTROL_EXTRA ${kx_ffi_control}/shlibs ${kx_ffi_control}/triggers)
set(CPACK_DEBIAN_FFI_PACKAGE_CONTROL_STRICT_PERMISSION ON)

find_program(KX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_FFI_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  set(CPACK_DEBIAN_FFI_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
