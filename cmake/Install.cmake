# Installation layout (GNUInstallDirs) and the Debian package (CPack).
#
#   sbin/                      sipconfgen netconfgen netstatus vemo-check vemo-log
#   bin/                       callrouter vemo-call
#   share/asterisk/agi-bin/    callrouter, a relative link to bin/callrouter
#                              where Asterisk looks for AGI programs
#   share/doc/vemo/            README.md copyright changelog.gz
#   share/doc/vemo/examples/   schema.sql sample.sql large_building.sql use-pjsip.sql
#                              use-chan_sip.sql call-log-indexes.sql asterisk/extensions.conf
#   share/man/man8/            every man/*.8, compressed
#   /lib/systemd/system/       vemo-netstatus.service vemo-netstatus.timer (systemd/)
#
# The package enables and starts vemo-netstatus.timer from its maintainer
# scripts (packaging/postinst, prerm, postrm).
include(GNUInstallDirs)
find_program(VEMO_GZIP gzip REQUIRED)

install(TARGETS sipconfgen netconfgen netstatus vemo-check vemo-log RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS callrouter vemo-call RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

file(RELATIVE_PATH agi_link ${CMAKE_INSTALL_FULL_DATADIR}/asterisk/agi-bin ${CMAKE_INSTALL_FULL_BINDIR}/callrouter)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/agi-bin)
file(CREATE_LINK ${agi_link} ${PROJECT_BINARY_DIR}/agi-bin/callrouter SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/agi-bin/callrouter DESTINATION ${CMAKE_INSTALL_DATADIR}/asterisk/agi-bin)

install(FILES db/schema.sql db/sample.sql db/large_building.sql db/use-pjsip.sql db/use-chan_sip.sql
              db/call-log-indexes.sql
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES examples/asterisk/extensions.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/asterisk)
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog's newest entry names the version being built.
file(STRINGS packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^vemo \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}: ${changelog_top}")
endif()

# Manual pages and the changelog go in compressed (gzip -9n: no name, no
# time stamp, the same bytes on every build).
file(GLOB man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man/*.8)
set(compressed)
foreach(src ${man_pages} ${PROJECT_SOURCE_DIR}/packaging/changelog)
  get_filename_component(name ${src} NAME)
  set(copy ${PROJECT_BINARY_DIR}/compressed/${name})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${copy}
    COMMAND ${VEMO_GZIP} -9nf ${copy}
    DEPENDS ${src} VERBATIM)
  list(APPEND compressed ${copy}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})
list(FILTER compressed INCLUDE REGEX "\\.8\\.gz$")
install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_BINARY_DIR}/compressed/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vemo developers <vemo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control software of a door-intercom appliance")
set(CPACK_PACKAGE_DESCRIPTION [[
The appliance runs the Asterisk PBX and a local MariaDB database, vemo,
that holds the building: apartments, door stations, SIP telephones and the
order in which they ring, the PSTN gateway and the LAN settings.

callrouter routes each step of a door-intercom call as an Asterisk AGI
program; sipconfgen writes Asterisk's SIP and RTP configuration,
netconfgen the network configuration, both from templates in the
database; netstatus records the live network state, at boot and every
5 minutes through vemo-netstatus.timer.

vemo-check tells the installer which flat will not ring, which device
cannot register and which generated file will be wrong, and why;
vemo-log shows the operator the call log.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps finds the run-time libraries: the MariaDB client library
# (libmariadb3), OpenSSL (libssl3) and libc; libstdc++ is linked in
# (VEMO_STATIC_RUNTIME).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, ifupdown")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "festival")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
