// netconfgen's unit: applies the stored LAN settings of `network_settings`
// (LAN 1) to the appliance by writing the interface file (DHCP or static
// address) and, for a static address, the resolver file from their
// templates. The program then restarts networking and records the live
// state (netstate.h).
#ifndef VEMO_NW_SETTINGS_H
#define VEMO_NW_SETTINGS_H

#include <string>

// Stored settings of LAN 1, filled by create_network_files.
extern std::string nw_dhcp;         // DHCP flag; exactly "1" selects DHCP
extern std::string nw_address;      // fills %NW_ADDRESS%
extern std::string nw_subnetmask;   // fills %NW_SUBNETMASK%
extern std::string nw_gateway;      // source of nw_gateway_str
extern std::string nw_dnsserver;    // first nameserver line of the resolver text
extern std::string nw_dnsserver2;   // second nameserver line of the resolver text
extern std::string nw_wanaddress;   // read only; NULL as the empty text
extern std::string nw_gateway_str;  // "gateway <nw_gateway>" or empty; fills %NW_GATEWAY%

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

// Empties the stored settings again, as at program start.
void nw_settings_reset();

#endif
