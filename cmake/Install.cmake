# What an install gives, in components that the Debian packages follow:
#   router       the router, in the package's own folder, and its manual page
#   peer         the stand-in ATM and bank, beside the router
#   korvane      the keyed-storage demonstration, on the PATH
#   runtime      the shared library (with BUILD_SHARED_LIBS)
#   development  headers, static library, the shared library's link name,
#                CMake package, pkg-config file and the section-3 manual page
# `router` and `peer` are names too generic for bin/: they go to
# lib/atm-router/, where the service unit and the demo find them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ATM_ROUTER_PROGRAM_DIR lib/atm-router CACHE STRING
  "Where router and peer are installed, relative to the prefix")
set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KeyedStorage)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS router RUNTIME DESTINATION ${ATM_ROUTER_PROGRAM_DIR} COMPONENT router)
install(FILES man/router.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT router)
install(TARGETS peer RUNTIME DESTINATION ${ATM_ROUTER_PROGRAM_DIR} COMPONENT peer)
install(FILES man/peer.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT peer)
install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT korvane)
install(FILES man/korvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT korvane)

install(TARGETS ${keyed_storage_targets} EXPORT KeyedStorageTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development)
install(FILES util/list.h util/hash_table.h util/keyed_storage_api.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/util COMPONENT development)
install(FILES man/keyed_storage.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

install(EXPORT KeyedStorageTargets NAMESPACE KeyedStorage:: DESTINATION ${package_dir}
  COMPONENT development)
configure_package_config_file(cmake/KeyedStorageConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KeyedStorageConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KeyedStorageConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KeyedStorageConfig.cmake
  ${PROJECT_BINARY_DIR}/KeyedStorageConfigVersion.cmake
  DESTINATION ${package_dir} COMPONENT development)

# The pkg-config file finds the prefix from where it lies, so that it stays
# right when the install goes elsewhere than the configured prefix.
file(RELATIVE_PATH pc_to_prefix /prefix/${pkgconfig_dir} /prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(cmake/keyed-storage.pc.in ${PROJECT_BINARY_DIR}/keyed-storage.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/keyed-storage.pc DESTINATION ${pkgconfig_dir}
  COMPONENT development)
