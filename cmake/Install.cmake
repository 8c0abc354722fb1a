# What an install gives, in components that the Debian packages follow:
#   router       the router in the package's own folder, its service unit and
#                manual page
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
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Manual pages are installed compressed, as Debian has them, where gzip is
# at hand (without a time stamp, so that the same page gives the same bytes).
find_program(GZIP gzip)
set(manual_pages router.1 peer.1 korvane.1 keyed_storage.3)
set(man_router router.1)
set(man_peer peer.1)
set(man_korvane korvane.1)
set(man_development keyed_storage.3)
if(GZIP)
  set(man_files "")
  foreach(page IN LISTS manual_pages)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
    list(APPEND man_files ${PROJECT_BINARY_DIR}/man/${page}.gz)
  endforeach()
  add_custom_target(manual_pages ALL DEPENDS ${man_files})
endif()
function(install_manual_page component)
  foreach(page IN LISTS man_${component})
    string(REGEX REPLACE ".*\\." "" section ${page})
    if(GZIP)
      set(file ${PROJECT_BINARY_DIR}/man/${page}.gz)
    else()
      set(file ${PROJECT_SOURCE_DIR}/man/${page})
    endif()
    install(FILES ${file} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
endfunction()

install(TARGETS router RUNTIME DESTINATION ${ATM_ROUTER_PROGRAM_DIR} COMPONENT router)
install_manual_page(router)
# The unit names the router by its installed path, which is known only at
# install time (a package installs under /usr whatever the build was
# configured with).
install(CODE "
  set(ROUTER_PATH \"\${CMAKE_INSTALL_PREFIX}/${ATM_ROUTER_PROGRAM_DIR}/router\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/router.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/router.service\" @ONLY)
  " COMPONENT router)
install(FILES ${PROJECT_BINARY_DIR}/packaging/router.service DESTINATION lib/systemd/system
  COMPONENT router)

install(TARGETS peer RUNTIME DESTINATION ${ATM_ROUTER_PROGRAM_DIR} COMPONENT peer)
install_manual_page(peer)
install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT korvane)
install_manual_page(korvane)

install(TARGETS ${keyed_storage_targets} EXPORT KeyedStorageTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development)
install(FILES util/list.h util/hash_table.h util/keyed_storage_api.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/util COMPONENT development)
install_manual_page(development)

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

if(GZIP)
  include(cmake/Package.cmake)
endif()
