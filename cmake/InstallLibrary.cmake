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

# The pkg-config file names the prefix of each install, so it is written at
# install time (as the service unit is): `cmake --install --prefix` to any
# folder gives a file that names that folder, and parallel installs never
# share one. Each folder under the prefix is ${prefix}/<folder> (an absolute
# folder as it is), so that pkg-config recognises the system's own folders
# and leaves them out (the Debian package's file prints -lkeyed_storage
# alone), and a tree moved after its install is relocated with
# `pkg-config --define-prefix`, which redefines `prefix` from where the file
# lies (pkgconf rewrites no other variable).
foreach(dir LIBDIR INCLUDEDIR)
  string(TOLOWER ${dir} name)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(pc_${name} "${CMAKE_INSTALL_${dir}}")
  else()
    set(pc_${name} "\\\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${pkgconfig_dir}")
  set(pc_file "${pkgconfig_dir}/keyed-storage.pc")
else()
  set(pc_file "\${CMAKE_INSTALL_PREFIX}/${pkgconfig_dir}/keyed-storage.pc")
endif()
install(CODE "
  set(pc_libdir \"${pc_libdir}\")
  set(pc_includedir \"${pc_includedir}\")
  set(KEYED_STORAGE_VERSION \"${KEYED_STORAGE_VERSION}\")
  set(pc \"\$ENV{DESTDIR}${pc_file}\")
  set(pc_template \"${PROJECT_SOURCE_DIR}/cmake/keyed-storage.pc.in\")
  " COMPONENT development)
# A relative prefix names a folder under the one `cmake --install` runs in,
# and pkg-config ends a flag at a blank that is not escaped: the file names
# the absolute prefix, each blank escaped.
install(CODE [[
  block(SCOPE_FOR VARIABLES PROPAGATE CMAKE_INSTALL_MANIFEST_FILES)
  get_filename_component(CMAKE_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  foreach(name CMAKE_INSTALL_PREFIX pc_libdir pc_includedir)
    string(REPLACE " " "\\ " ${name} "${${name}}")
  endforeach()
  message(STATUS "Installing: ${pc}")
  configure_file("${pc_template}" "${pc}" @ONLY)
  file(CHMOD "${pc}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc}")
  endblock()
  ]] COMPONENT development)
