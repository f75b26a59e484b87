# libkx_client.so.1 for hosts that load the C interface at run time (Python's ctypes, other
# foreign-function interfaces), when kx_client itself is static: the same sources once more as
# position-independent code, with the protocol, procfs and base pieces inside, exporting only the C
# interface's kx_* functions. No link-time name (libkx_client.so) is installed, so that hosts
# linking -lkx_client keep getting the static library, C++ interface and all.
# Not in sanitizer or fuzzing builds, whose runtimes a shared library cannot bring along.
if(BUILD_SHARED_LIBS OR KX_SANITIZE OR KX_FUZZ OR (NOT PROJECT_IS_TOP_LEVEL AND NOT KX_INSTALL))
  return()
endif()

set(kx_ffi_sources)
foreach(part kx_client kx_protocol kx_procfs kx_base)
  get_target_property(part_dir ${part} SOURCE_DIR)
  get_target_property(part_sources ${part} SOURCES)
  foreach(source ${part_sources})
    list(APPEND kx_ffi_sources ${part_dir}/${source})
  endforeach()
endforeach()

add_library(kx_client_ffi SHARED ${kx_ffi_sources})
target_link_libraries(kx_client_ffi PRIVATE kx_options)
target_include_directories(kx_client_ffi PRIVATE ${kx_public_include_dir})
target_compile_features(kx_client_ffi PRIVATE cxx_std_20)
target_link_options(kx_client_ffi PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/ffi.map -Wl,--no-undefined)
set_target_properties(kx_client_ffi PROPERTIES
  OUTPUT_NAME kx_client VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ffi.map)
