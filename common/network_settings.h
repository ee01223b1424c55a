// The stored network settings of the appliance: the `network_settings` row
// of LAN 1, which sipconfgen turns into the head of Asterisk's SIP file and
// netconfgen into the interface and resolver files. One reader for both.
#ifndef VEMO_NETWORK_SETTINGS_H
#define VEMO_NETWORK_SETTINGS_H

#include <string>

// The row as stored; a NULL column reads as the empty text.
struct NetworkSettings {
    std::string dhcp;        // exactly "1": the LAN is configured by DHCP
    std::string address;     // LAN address, a dotted quad
    std::string subnetmask;  // LAN netmask, a dotted quad
    std::string gateway;     // default gateway
    std::string dnsserver;   // first name server
    std::string dnsserver2;  // second name server
    std::string wanaddress;  // public address or host name; empty when none
};

// Reads the row of LAN 1 on `conn` into `out`. Returns 0, or -1 (printing
// nothing, `out` untouched) when the statement fails or there is not
// exactly one such row.
int load_network_settings(NetworkSettings* out);

// True when `text` is a dotted-quad IPv4 address: digits and full stops
// only, at most three digits per part, at least four parts, the first four
// non-empty and at most 255. Parts behind the fourth are not judged by value.
bool checkAddress(const std::string& text);

// `address` AND `netmask` as a dotted quad; "0.0.0.0" when either does not
// parse as IPv4.
std::string network_address(const std::string& address, const std::string& netmask);

#endif
