// The files netconfgen writes: the interface file (DHCP or static address)
// and, for a static address, the resolver file, from their templates and
// the stored LAN settings (network_settings.h). The program then restarts
// networking and records the live state (live_state.h).
#ifndef VEMO_NETWORK_FILES_H
#define VEMO_NETWORK_FILES_H

#include <string>

// The command that applies the generated interface file.
#define NETWORKING_RESTART "service networking restart"

// ---- Generation ----

// Reads the row of LAN 1 and writes the interface file (and on the static
// path the resolver file), printing progress on standard output. Returns 0
// when the interface file was written, -1 when the row or the interface
// template is missing, -2 when the interface file was not written (it could
// not be, or a stored value holds a line break or NUL; the old file stays;
// standard error says why), -3 when the database was lost
// while reading (no file is written). Every template is read before any
// file is written. A resolver file that cannot be written is reported the
// same way but does not change the result. NULL columns are read as empty
// texts.
int create_network_files();

// "gateway " and the stored gateway when it is a dotted-quad IPv4 address
// other than 0.0.0.0 (192.0.2.1 as well as 192.168.100.254), else empty:
// the empty text, 0.0.0.0 and anything else give no gateway line.
std::string gateway_line(const std::string& stored_gateway);

// One "nameserver <address>\n" line per non-empty name server.
std::string resolver_text(const std::string& dns1, const std::string& dns2);

#endif
