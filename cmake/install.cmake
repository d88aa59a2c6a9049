include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(_tdc_install_targets tdc_hwlink tdc_hwlink_ext tdc_lib tdc_measure tdc_formats)
# The virtual instrument is part of the product: it installs with the library, together with
# the tree-image builder it uses.
if(TARGET tdc_sim)
  list(APPEND _tdc_install_targets tdc_hwlink_testing tdc_sim)
endif()
install(TARGETS ${_tdc_install_targets} EXPORT tdcTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc)
# The library's public headers, by name: a new header is private until it is listed here.
# Private: the library's own logging header (spdlog; programs need no logging library's
# headers), the histogrammer's window decoder and its hand-over queue, the link's stream seam,
# the firmware file window and the configuration flash chips of the updater. None of the headers
# below includes them. The time-tag stream's decoder and queues stay: the time-tagging module's
# header includes them.
set(_tdc_public_headers
  firmwarewrite.h instrument.h tdcbackend.h tdcerrors.h tdcexport.h tdctypes.h timetag.h
  tagdrain.h units.h vizerolog.h
  modules/bitstreamupdatermodule.h modules/dacmodule.h modules/iicmodule.h
  modules/orderchecker.h modules/oscillatormodule.h modules/pwmmodule.h modules/spimodule.h
  modules/spscqueue.h modules/tdcchannel.h modules/tdccountermodule.h
  modules/tdchistogrammermodule.h modules/tdchistsynchronizermodule.h modules/tdcmastermodule.h
  modules/tdcoldhistogrammermodule.h modules/tdcsoftwaremodule.h modules/ttmdecoder.h
  modules/ttmfile.h modules/ttmmodule.h modules/ttmstreamqueue.h modules/xadcmodule.h
  modules/bitstreamupdater/bitstreamupdatermodule_v3.h
  modules/bitstreamupdater/bitstreamupdatermodule_v4.h
  modules/iic/PMIC_IRPS5401.h modules/iic/dacmodule_AD56xx.h modules/iic/iicmemory.h
  modules/iic/oscillator_LMK61E2.h modules/iic/oscillator_SI5338.h
  modules/iic/si5338registerfile.h
  modules/spi/dacmodule_AD5721.h modules/spi/dacmodule_LTC2688.h
  modules/virtual/programmableThreshold.h modules/virtual/tdcmodule.h
  modules/virtual/thresholdsearch.h)
foreach(header IN LISTS _tdc_public_headers)
  get_filename_component(_dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/src/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc/${_dir})
endforeach()
# Measurements (tdc::measure).
set(_tdc_measure_headers decayfit.h fields.h flim.h group.h logbins.h markers.h measurements.h
                         multitau.h recording.h refclock.h stability.h tagmerge.h tagstream.h
                         timediff.h worker.h)
list(TRANSFORM _tdc_measure_headers PREPEND ${PROJECT_SOURCE_DIR}/measure/)
install(FILES ${_tdc_measure_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc/measure)
# Recordings in other formats (tdc::formats). Their HDF5 wrapper (h5.h) stays private: programs
# need no HDF5 headers.
install(FILES ${PROJECT_SOURCE_DIR}/formats/csv.h ${PROJECT_SOURCE_DIR}/formats/photonhdf5.h
              ${PROJECT_SOURCE_DIR}/formats/series.h ${PROJECT_SOURCE_DIR}/formats/tagsinks.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc/formats)
install(FILES ${PROJECT_SOURCE_DIR}/hwlink/contract/hwlink.h ${PROJECT_SOURCE_DIR}/hwlink/hwlink_ext.h
              ${PROJECT_SOURCE_DIR}/hwlink/driver.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc)
if(TARGET tdc_sim)
  # The virtual instrument's firmware models (sim/models/) are its own: no header here includes
  # them.
  install(FILES ${PROJECT_SOURCE_DIR}/sim/description.h ${PROJECT_SOURCE_DIR}/sim/instrument.h
                ${PROJECT_SOURCE_DIR}/sim/model.h ${PROJECT_SOURCE_DIR}/sim/provider.h
                ${PROJECT_SOURCE_DIR}/sim/rng.h ${PROJECT_SOURCE_DIR}/sim/signalmodel.h
                ${PROJECT_SOURCE_DIR}/sim/simgroup.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc/sim)
  install(FILES ${PROJECT_SOURCE_DIR}/hwlink/testing/fakedevice.h
                ${PROJECT_SOURCE_DIR}/hwlink/testing/treeimage.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc/testing)
endif()
# Instruments over the network: the remote provider and the server (include "remote/remote.h").
if(TARGET tdc_hwlink_remote)
  install(TARGETS tdc_hwlink_remote EXPORT tdcTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
                                                      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/hwlink/remote/remote.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc/remote)
endif()
# The publisher library carries the network code inside it when shared (a static one would
# need the network archive exported too).
if(TARGET tdc_publish AND TDC_BUILD_SHARED)
  install(TARGETS tdc_publish EXPORT tdcTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                                                ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # publishsink.h: a publisher as a sink of a recording (with tdc::formats).
  install(FILES ${PROJECT_SOURCE_DIR}/publish/publish.h ${PROJECT_SOURCE_DIR}/publish/publishsink.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc/publish)
endif()
if(TARGET tdc_c)
  install(TARGETS tdc_c EXPORT tdcTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
                                          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/c/tdc_c.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/c/tdc_c_recording.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/c/tdc_c_measure.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc)
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/c/tdc_c_group.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc)
endif()
if(TARGET tdc)
  install(TARGETS tdc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(EXPORT tdcTargets NAMESPACE tdc:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tdc)

set(TDC_WITH_SIM OFF)
if(TARGET tdc_sim)
  set(TDC_WITH_SIM ON)
endif()
set(TDC_WITH_REMOTE OFF)
if(TARGET tdc_hwlink_remote)
  set(TDC_WITH_REMOTE ON)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tdcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tdcConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tdc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tdcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tdcConfig.cmake ${PROJECT_BINARY_DIR}/tdcConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tdc)

# Link provider plugins: the C interface for plugin writers, and the virtual instrument as a
# plugin (installed beside the library, not in the plugin folder: name it in TDC_LINK_PLUGINS).
install(FILES ${PROJECT_SOURCE_DIR}/hwlink/plugins/tdc_link_plugin.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc/plugins)
if(TARGET tdcsim_plugin)
  install(TARGETS tdcsim_plugin LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tdc)
endif()

# pkg-config files for programs built without CMake. They find the prefix from their own place
# (relocatable with `cmake --install --prefix`), and link with an rpath so that the program runs
# without LD_LIBRARY_PATH.
set(_tdc_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_tdc_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  set(TDC_PC_TO_PREFIX ".")
  set(TDC_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH TDC_PC_TO_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" TDC_PC_TO_PREFIX "${TDC_PC_TO_PREFIX}")
  set(TDC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TDC_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TDC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(TDC_PC_LIBS_PRIVATE "")
if(NOT TDC_BUILD_SHARED)
  set(TDC_PC_LIBS_PRIVATE "${CMAKE_DL_LIBS}")
  if(TDC_PC_LIBS_PRIVATE)
    set(TDC_PC_LIBS_PRIVATE "-l${TDC_PC_LIBS_PRIVATE}")
  endif()
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tdc.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/tdc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/tdc.pc DESTINATION ${_tdc_pc_dir})
configure_file(${PROJECT_SOURCE_DIR}/cmake/tdc_formats.pc.in
               ${PROJECT_BINARY_DIR}/pkgconfig/tdc_formats.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/tdc_formats.pc DESTINATION ${_tdc_pc_dir})
if(TARGET tdc_c)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/tdc_c.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/tdc_c.pc
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/tdc_c.pc DESTINATION ${_tdc_pc_dir})
endif()
