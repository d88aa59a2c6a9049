include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tdc_hwlink tdc_lib EXPORT tdcTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc
        FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/hwlink/hwlink.h ${PROJECT_SOURCE_DIR}/hwlink/driver.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tdc)
install(EXPORT tdcTargets NAMESPACE tdc:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tdc)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tdcConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tdcConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tdc)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tdcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tdcConfig.cmake ${PROJECT_BINARY_DIR}/tdcConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tdc)
