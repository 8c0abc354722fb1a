# What an install of the programs gives (the library's part is in
# InstallLibrary.cmake), in components that the Debian packages follow:
#   router       atm-router on the PATH, its socket and service units and
#                manual page
#   peer         the stand-in ATM and bank, atm-peer, and the adversary,
#                atm-adversary, on the PATH
#   korvane      the keyed-storage demonstration, on the PATH
#   runtime      the shared library (with BUILD_SHARED_LIBS)
#   development  headers, static library, the shared library's link name,
#                CMake package, pkg-config file and the section-3 manual page
# The build tree calls the programs `router` and `peer`; installed, they get
# names that no other software on the PATH is likely to have.
include(cmake/ManualPages.cmake)

install(PROGRAMS $<TARGET_FILE:router> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME atm-router
  COMPONENT router)
install_manual_page(router)
install(FILES packaging/router.socket DESTINATION lib/systemd/system COMPONENT router)
# The service's trace writer: run by the unit only, so not on the PATH.
install(PROGRAMS $<TARGET_FILE:trace_log> DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/atm-router
  COMPONENT router)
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
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBEXECDIR}\")
    set(TRACE_LOG_PATH \"${CMAKE_INSTALL_LIBEXECDIR}/atm-router/trace-log\")
  else()
    set(TRACE_LOG_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/atm-router/trace-log\")
  endif()
  set(unit_template \"${PROJECT_SOURCE_DIR}/packaging/router.service.in\")
  " COMPONENT router)
# A relative prefix names a folder under the one `cmake --install` runs in,
# and systemd splits ExecStart= at blanks and expands %: the unit names the
# router by its absolute path, quoted where it has to be.
install(CODE [[
  block(SCOPE_FOR VARIABLES PROPAGATE CMAKE_INSTALL_MANIFEST_FILES)
  foreach(path ROUTER_PATH TRACE_LOG_PATH)
    get_filename_component(${path} "${${path}}" ABSOLUTE)
    string(REPLACE "%" "%%" ${path} "${${path}}")
    if(${path} MATCHES "[ \t\"\\]")
      string(REPLACE "\\" "\\\\" ${path} "${${path}}")
      string(REPLACE "\"" "\\\"" ${path} "${${path}}")
      set(${path} "\"${${path}}\"")
    endif()
  endforeach()
  set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/router.service")
  message(STATUS "Installing: ${unit}")
  configure_file("${unit_template}" "${unit}" @ONLY)
  file(CHMOD "${unit}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit}")
  endblock()
  ]] COMPONENT router)

install(PROGRAMS $<TARGET_FILE:peer> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME atm-peer
  COMPONENT peer)
set(stripped router:atm-router peer:atm-peer)
if(TARGET adversary)
  install(PROGRAMS $<TARGET_FILE:adversary> DESTINATION ${CMAKE_INSTALL_BINDIR}
    RENAME atm-adversary COMPONENT peer)
  list(APPEND stripped peer:atm-adversary)
  # The worked example of `atm-adversary hunt`, and the helper for attacker
  # programs with its example, with the package's other documents: in the
  # package only, as they are.
  install(FILES examples/bank.py examples/atm_session.py examples/attacker.py
    examples/rewriting_attacker.py
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/atm-router-peer/examples COMPONENT peer
    EXCLUDE_FROM_ALL)
endif()
install_manual_page(peer)
# install(PROGRAMS) leaves stripping to us (cmake --install --strip, CPack).
if(CMAKE_STRIP)
  foreach(pair IN LISTS stripped)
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
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/atm-router/trace-log\")
    endif()
    " COMPONENT router)
endif()
install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT korvane)
install_manual_page(korvane)

if(GZIP)
  include(cmake/Package.cmake)
endif()
