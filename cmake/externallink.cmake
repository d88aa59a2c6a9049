# An external device link library: the instrument maker's, or the stand-in installed elsewhere.
#
#   -DTDC_LINK=external -DTDC_LINK_ROOT=<prefix>
#
# finds hwlink.h and the library (libhwlink or libtdchwlink) under the prefix. The TDC library
# needs nothing but the calls of hwlink.h. Where the prefix also holds hwlink_ext.h (the
# stand-in's extensions), the library uses them: gap reports and a byte limit for stream
# blocks, and handler removal.
#
# The virtual instrument, the tests' fake device and the tool (which opens the virtual
# instrument with --sim) plug into the stand-in's provider registry. They are built only with
# -DTDC_LINK_PLUGINS=ON, which says that the external link loads provider plugins through that
# registry (it is a build of the stand-in); their headers then come from hwlink/ here when the
# prefix does not have them.
find_path(TDC_LINK_INCLUDE_DIR hwlink.h HINTS ${TDC_LINK_ROOT}
          PATH_SUFFIXES include include/tdc include/hwlink NO_DEFAULT_PATH)
find_library(TDC_LINK_LIBRARY NAMES hwlink tdchwlink HINTS ${TDC_LINK_ROOT}
             PATH_SUFFIXES lib lib64 ${CMAKE_INSTALL_LIBDIR} NO_DEFAULT_PATH)
if(NOT TDC_LINK_INCLUDE_DIR OR NOT TDC_LINK_LIBRARY)
  message(FATAL_ERROR "TDC_LINK=external: no hwlink.h and link library under TDC_LINK_ROOT="
                      "'${TDC_LINK_ROOT}' (found header: '${TDC_LINK_INCLUDE_DIR}', "
                      "library: '${TDC_LINK_LIBRARY}')")
endif()
message(STATUS "Device link: external, ${TDC_LINK_LIBRARY} with ${TDC_LINK_INCLUDE_DIR}/hwlink.h")

add_library(tdc_hwlink UNKNOWN IMPORTED GLOBAL)
set_target_properties(tdc_hwlink PROPERTIES IMPORTED_LOCATION ${TDC_LINK_LIBRARY}
                                            INTERFACE_INCLUDE_DIRECTORIES ${TDC_LINK_INCLUDE_DIR})
target_link_libraries(tdc_hwlink INTERFACE Threads::Threads)
add_library(tdc::hwlink ALIAS tdc_hwlink)

set(TDC_LINK_EXTENSIONS OFF)
if(EXISTS ${TDC_LINK_INCLUDE_DIR}/hwlink_ext.h)
  set(TDC_LINK_EXTENSIONS ON)
  set(TDC_LINK_EXT_INCLUDE_DIR ${TDC_LINK_INCLUDE_DIR})
  message(STATUS "Device link: with the stand-in's extensions (hwlink_ext.h)")
else()
  message(STATUS "Device link: contract calls only (no hwlink_ext.h beside hwlink.h)")
endif()

if(TDC_LINK_PLUGINS)
  if(NOT TDC_LINK_EXTENSIONS)
    set(TDC_LINK_EXT_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/hwlink)
  endif()
  # The stand-in's extension headers for the parts built on its registry (never for src/).
  add_library(tdc_hwlink_ext INTERFACE)
  add_library(tdc::hwlink_ext ALIAS tdc_hwlink_ext)
  target_include_directories(tdc_hwlink_ext INTERFACE ${TDC_LINK_EXT_INCLUDE_DIR}
                                                    ${PROJECT_SOURCE_DIR}/hwlink)
  target_link_libraries(tdc_hwlink_ext INTERFACE tdc::hwlink)
  if(TDC_BUILD_SIM OR TDC_BUILD_TESTS OR TDC_BUILD_TOOLS OR TDC_BUILD_FUZZERS)
    add_subdirectory(hwlink/testing)
  endif()
  # Instruments over the network, on the same registry.
  find_package(cppzmq QUIET)
  if(cppzmq_FOUND)
    set(_remote ${PROJECT_SOURCE_DIR}/hwlink/remote)
    add_library(tdc_hwlink_remote ${_remote}/protocol.cpp ${_remote}/server.cpp
                                  ${_remote}/client.cpp ${_remote}/keys.cpp ${_remote}/zmqshared.cpp
                                  ${_remote}/scheme.cpp)
    add_library(tdc::hwlink_remote ALIAS tdc_hwlink_remote)
    set_target_properties(tdc_hwlink_remote PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_include_directories(tdc_hwlink_remote PUBLIC ${PROJECT_SOURCE_DIR}/hwlink)
    target_link_libraries(tdc_hwlink_remote PUBLIC tdc::hwlink_ext PRIVATE cppzmq)
    tdc_set_warnings(tdc_hwlink_remote)
  endif()
  message(STATUS "Device link: loads plugins; the virtual instrument is built as a link plugin")
else()
  set(TDC_BUILD_SIM OFF)
  message(STATUS "Device link: the external link loads no plugins (TDC_LINK_PLUGINS=OFF): the "
                 "virtual instrument, the tests on it and the tdc tool are left out")
endif()
