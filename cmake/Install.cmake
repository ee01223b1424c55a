# Installation layout (GNUInstallDirs) and the Debian package (CPack).
#
#   sbin/                      sipconfgen netconfgen netstatus
#   bin/                       callrouter vemo-call
#   share/asterisk/agi-bin/    callrouter, where Asterisk looks for AGI programs
#   share/doc/vemo/examples/   schema.sql sample.sql large_building.sql use-pjsip.sql
#                              use-chan_sip.sql asterisk/extensions.conf
#   share/man/man8/            one page per program
include(GNUInstallDirs)

install(TARGETS sipconfgen netconfgen netstatus RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS callrouter vemo-call RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS callrouter RUNTIME DESTINATION ${CMAKE_INSTALL_DATADIR}/asterisk/agi-bin)
install(FILES db/schema.sql db/sample.sql db/large_building.sql db/use-pjsip.sql db/use-chan_sip.sql
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES examples/asterisk/extensions.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/asterisk)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES man/callrouter.8 man/sipconfgen.8 man/netconfgen.8 man/netstatus.8 man/vemo-call.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vemo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vemo developers <vemo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Control software of a door-intercom appliance (Asterisk AGI call routing, SIP and network configuration)")
set(CPACK_PACKAGE_DESCRIPTION "callrouter routes door-intercom calls for Asterisk; sipconfgen, netconfgen and netstatus keep Asterisk's SIP configuration and the LAN settings in line with the vemo database.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps finds the run-time libraries: the MariaDB client library
# (libmariadb3), libstdc++ and libc.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, ifupdown")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "festival")
include(CPack)
