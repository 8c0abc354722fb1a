# Manual pages, by install component, and install_manual_page(component).
# Included once, by whichever install rules come first.
include_guard(GLOBAL)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Manual pages are installed compressed, as Debian has them, where gzip is
# at hand (without a time stamp, so that the same page gives the same bytes).
find_program(GZIP gzip)
set(man_router atm-router.1)
set(man_peer atm-peer.1 atm-adversary.1 atm-adversary-hunt.1 atm-adversary-attacker.7)
set(man_korvane korvane.1)
set(man_development keyed_storage.3)
set(manual_pages)
foreach(component router peer korvane development)
  list(APPEND manual_pages ${man_${component}})
endforeach()
if(GZIP)
  set(man_files "")
  foreach(page IN LISTS manual_pages)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
    list(APPEND man_files ${PROJECT_BINARY_DIR}/man/${page}.gz)
  endforeach()
  add_custom_target(atm_router_manual_pages ALL DEPENDS ${man_files})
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

