# What an install of keyed storage gives, in the install components that the
# Debian packages follow:
#   runtime      the shared library (with BUILD_SHARED_LIBS)
#   development  headers, static library, the shared library's link name,
#                CMake package, pkg-config file and the section-3 manual page
include(CMakePackageConfigHelpers)
include(cmake/ManualPages.cmake)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/KeyedStorage)
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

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
  VERSION ${KEYED_STORAGE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KeyedStorageConfig.cmake
  ${PROJECT_BINARY_DIR}/KeyedStorageConfigVersion.cmake
  DESTINATION ${package_dir} COMPONENT development)

# The pkg-config file names the configured prefix, and each folder under it
# as ${prefix}/<folder> (an absolute folder as it is), so that pkg-config
# recognises the system's own folders and leaves them out, and an install to
# another prefix is relocated with `pkg-config --define-prefix`, which
# redefines `prefix` from where the file lies (pkgconf rewrites no other
# variable).
foreach(dir LIBDIR INCLUDEDIR)
  string(TOLOWER ${dir} name)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(pc_${name} "${CMAKE_INSTALL_${dir}}")
  else()
    set(pc_${name} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/keyed-storage.pc.in ${PROJECT_BINARY_DIR}/keyed-storage.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/keyed-storage.pc DESTINATION ${pkgconfig_dir}
  COMPONENT development)

