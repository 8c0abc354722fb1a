# What an install gives, in components that the Debian packages follow:
#   router       atm-router on the PATH, its socket and service units and
#                manual page
#   peer         the stand-in ATM and bank, atm-peer, on the PATH
#   korvane      the keyed-storage demonstration, on the PATH
#   runtime      the shared library (with BUILD_SHARED_LIBS)
#   development  headers, static library, the shared library's link name,
#                CMake package, pkg-config file and the section-3 manual page
# The build tree calls the programs `router` and `peer`; installed, they get
# names that no other software on the PATH is likely to have.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KeyedStorage)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Manual pages are installed compressed, as Debian has them, where gzip is
# at hand (without a time stamp, so that the same page gives the same bytes).
find_program(GZIP gzip)
set(manual_pages atm-router.1 atm-peer.1 korvane.1 keyed_storage.3)
set(man_router atm-router.1)
set(man_peer atm-peer.1)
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

install(PROGRAMS $<TARGET_FILE:router> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME atm-router
  COMPONENT router)
install_manual_page(router)
install(FILES packaging/router.socket DESTINATION lib/systemd/system COMPONENT router)
# The service names the router by its installed path, which is known only at
# install time (a package installs under /usr whatever the build was
# configured with), so the unit is written straight into each install's own
# destination: parallel installs to different prefixes never share a file.
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(ROUTER_PATH \"${CMAKE_INSTALL_BINDIR}/atm-router\")
  else()
    set(ROUTER_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/atm-router\")
  endif()
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/router.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/router.service.in\" \"\${unit}\" @ONLY)
  file(CHMOD \"\${unit}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  " COMPONENT router)

install(PROGRAMS $<TARGET_FILE:peer> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME atm-peer
  COMPONENT peer)
install_manual_page(peer)
# install(PROGRAMS) leaves stripping to us (cmake --install --strip, CPack).
if(CMAKE_STRIP)
  foreach(pair router:atm-router peer:atm-peer)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 program)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\"
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\")
      endif()
      " COMPONENT ${component})
  endforeach()
endif()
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
