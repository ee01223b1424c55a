// sipconfgen: rebuilds Asterisk's SIP channel file from the "sip_sip.conf"
// template, the stored LAN settings of LAN 1 and one section per door
// module, active PSTN line and active SIP account; writes the RTP file from
// "sip_rtp.conf"; then makes the running Asterisk reload. It takes no
// arguments, reports on standard output (each line flushed at once) and
// exits with status 0 whatever happened.
//
// Process-wide state lives here, one instance each; reset_sip_settings()
// brings it back to its start values.
#ifndef VEMO_SIP_SETTINGS_H
#define VEMO_SIP_SETTINGS_H

#include <string>

#include "templates.h"

// ---- Stored network settings (row of LAN 1) ----

extern std::string nw_dhcp;        // DHCP flag as stored; not used further
extern std::string nw_address;     // LAN address; fills %NW_ADDRESS%
extern std::string nw_subnetmask;  // LAN netmask; fills %NW_SUBNETMASK%
extern std::string nw_gateway;     // default gateway; printed only
extern std::string nw_dnsserver;   // first name server; printed only
extern std::string nw_dnsserver2;  // second name server; printed only
extern std::string nw_wanaddress;  // public address or host name, empty for NULL; fills %NW_WANADDRESS%
extern std::string nw_network;     // address AND netmask, "0.0.0.0" when not computable
extern bool nw_extern_isip;        // the WAN address is a dotted quad, not a host name

// ---- The account being written ----

extern std::string sa_username;     // SIP user name; fills %SA_USERNAME%
extern std::string sa_authname;     // authentication name; read, substituted nowhere
extern std::string sa_password;     // SIP secret; fills %SA_PASSWORD%
extern std::string sa_device_type;  // selects the template "account_<type>"

// Empties every value above (nw_extern_isip false).
void reset_sip_settings();

// ---- Entry ----

// The whole program: connection, settings, both files, Asterisk reload.
// Returns the exit status (always 0).
int sipconfgen_main(int argc, char** argv);

// ---- Stored network settings ----

// Reads the row of LAN 1 on `conn`, fills the nw_ values, prints the seven
// settings lines. Returns 0, or -1 (printing nothing) when the statement
// fails or the row count is not exactly 1. A NULL column reads as empty.
int db_get_network_settings();

// True when `text` is a dotted-quad IPv4 address: digits and full stops
// only, at most three digits per part, at least four parts, the first four
// non-empty and at most 255. Parts behind the fourth are not judged by value.
bool checkAddress(const std::string& text);

// `address` AND `netmask` as a dotted quad; "0.0.0.0" when either does not
// parse as IPv4.
std::string network_address(const std::string& address, const std::string& netmask);

// ---- Generated files ----

// A generated file, read and built but not yet written.
struct GeneratedFile {
    std::string path;
    std::string text;
    FileKind kind = FILE_PLAIN;
};

// Builds the SIP channel file for the "sip_sip.conf" template's destination
// (a secret file: it holds every account's password). Returns 0 when built,
// -1 when the template is missing (then nothing is read or printed), -2
// when the file must not be written (LAN settings holding a line break or
// NUL, or a text above the size limit; standard error says why). An
// account whose user name or password holds a line break or NUL is left
// out, with a message.
int create_sip_conf(GeneratedFile* out);

// Takes the "sip_rtp.conf" template's text for its destination. Returns 0,
// or -1 when the template is missing.
int create_rtp_conf(GeneratedFile* out);

#endif
