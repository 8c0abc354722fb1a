# Debian packages, one per install component:
#   cd build/release && cpack      (or scripts/package, which checks them too)
#
#   atm-router            the router, its service unit and manual page
#   atm-router-peer       the stand-in ATM and bank, and the adversary
#   korvane               the keyed-storage demonstration
#   libkeyed-storage1     the shared library
#   libkeyed-storage-dev  what a developer builds against
# Each carries the licence as its copyright file and a changelog.
set(maintainer "atm_router developers <atm-router@example.org>")
set(package_version ${PROJECT_VERSION})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME atm-router)
set(CPACK_PACKAGE_VENDOR "The atm_router authors")
set(CPACK_PACKAGE_CONTACT ${maintainer})
set(CPACK_PACKAGE_VERSION ${package_version})
# Each package's description begins with its own summary line. CPack would
# put the project's summary before it, unless that is left at CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_COMPONENTS_ALL router peer korvane development)
if(BUILD_SHARED_LIBS)
  list(INSERT CPACK_COMPONENTS_ALL 3 runtime)
endif()

set(CPACK_DEBIAN_ROUTER_PACKAGE_NAME atm-router)
set(CPACK_DEBIAN_ROUTER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_ROUTER_DESCRIPTION "UDP router between an ATM and a bank on one host
atm-router listens on UDP port 32000 and passes every datagram from source
port 32002 (the ATM) to local port 32001 (the bank) and every one from port
32001 to port 32002, byte for byte, dropping anything else with a notice. It
prints a running trace of its work.

Only programs on this host may be the ATM or the bank: the router drops
datagrams from other hosts itself, and its service unit (router.service,
on router.socket) lets nothing else reach it, runs it without privileges
and writes its trace to /var/log/atm-router/trace.log, rotated by size
so that it takes at most 80 MiB. Installing the package enables and
starts the service.")
# Enable and start the units on install, restart on upgrade, stop on
# removal, forget them on purge: what Debian's systemd helpers generate.
set(CPACK_DEBIAN_ROUTER_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/maintscripts/postinst
  ${PROJECT_SOURCE_DIR}/packaging/maintscripts/prerm
  ${PROJECT_SOURCE_DIR}/packaging/maintscripts/postrm)

# atm-adversary is built against libpcap-dev, libjson-c-dev and libxml2-dev
# (scripts/deps installs them); dpkg-shlibdeps (CPACK_DEBIAN_PACKAGE_SHLIBDEPS
# above) gives this package its Depends on their libraries, libpcap0.8,
# libjson-c5 and libxml2.
set(CPACK_DEBIAN_PEER_PACKAGE_NAME atm-router-peer)
set(CPACK_DEBIAN_PEER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PEER_PACKAGE_RECOMMENDS atm-router)
set(CPACK_DEBIAN_PEER_DESCRIPTION "stand-in ATM and bank, and an adversary, for the ATM-bank router
atm-peer plays the ATM or the bank of the ATM-bank setup: it sends each line
of its input as one datagram through the router and prints every datagram
it receives, so that the router can be tried and demonstrated without the
real programs.

atm-adversary takes the router's place and loses, delays, reorders,
duplicates, corrupts, truncates and replays datagrams on purpose, with
seeded, reproducible fates, a JSON log and a pcap record, so that ATM and
bank programs can be tested against a bad network and an attacker.")

set(CPACK_DEBIAN_KORVANE_PACKAGE_NAME korvane)
set(CPACK_DEBIAN_KORVANE_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_KORVANE_DESCRIPTION "demonstration of the keyed-storage hash table
korvane runs a fixed sequence of adds, finds and deletes on a 10-bin hash
table and prints the six lines of what the table answers.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkeyed-storage${KEYED_STORAGE_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The library's symbols and shlibs files, as dpkg-gensymbols and dh_makeshlibs
# would make them. They name the library's own version, so that dependants
# ask for no newer a package than the library itself needs. dpkg's ldconfig
# trigger (the triggers file) refreshes the linker cache; CPack's own
# postinst and postrm calls to ldconfig would only repeat it.
set(soname libkeyed_storage.so.${KEYED_STORAGE_SOVERSION})
set(symbols "${soname} libkeyed-storage${KEYED_STORAGE_SOVERSION} #MINVER#\n")
string(APPEND symbols "* Build-Depends-Package: libkeyed-storage-dev\n")
foreach(symbol hash hash_table_add hash_table_create hash_table_del hash_table_find
               hash_table_foreach hash_table_free hash_table_size list_add list_create list_del
               list_find list_foreach list_free list_size)
  string(APPEND symbols " ${symbol}@Base ${KEYED_STORAGE_VERSION}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/packaging/control/symbols "${symbols}")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/control/shlibs
  "libkeyed_storage ${KEYED_STORAGE_SOVERSION} libkeyed-storage${KEYED_STORAGE_SOVERSION} (>= ${KEYED_STORAGE_VERSION})\n")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/control/triggers "activate-noawait ldconfig\n")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/drop_ldconfig_calls.cmake)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/control/symbols
  ${PROJECT_BINARY_DIR}/packaging/control/shlibs ${PROJECT_BINARY_DIR}/packaging/control/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "string-keyed list and fixed-bin hash table (shared library)
Keyed storage is a singly linked list of text keys with untyped values and
a hash table of a fixed number of such lists, indexed by the SuperFastHash
of the key. Its interface is plain C.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkeyed-storage-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libkeyed-storage${KEYED_STORAGE_SOVERSION} (= ${package_version})")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "string-keyed list and fixed-bin hash table (development files)
Keyed storage is a singly linked list of text keys with untyped values and
a hash table of a fixed number of such lists, indexed by the SuperFastHash
of the key. This package has the C and C++ headers, the static library, the
link to the shared one, a CMake package (KeyedStorage), a pkg-config file
(keyed-storage) and the manual page keyed_storage(3).")

# The copyright file and changelog that every Debian package carries.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REPLACE "\n" "\n " licence " ${licence}")
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(doc ${PROJECT_BINARY_DIR}/packaging/doc/${package})
  file(WRITE ${doc}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: atm_router

Files: *
Copyright: 2026 The atm_router authors
License: Expat
${licence}
")
  file(WRITE ${doc}/changelog
"${package} (${package_version}) unstable; urgency=medium

  * First packaged release.

 -- ${maintainer}  ${changelog_date}
")
  execute_process(COMMAND ${GZIP} -9nf ${doc}/changelog)
  # In the packages only: a plain install gets no Debian files.
  install(FILES ${doc}/copyright ${doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
