/*
 * Reads the LAN 1 row of `network_settings` through db_lookup on this thread's connection, checks
 * dotted-quad text by hand, and derives a network address by masking with inet_pton and inet_ntop.
 * The three functions share no state and can be called in any order.
 */
#include "network_settings.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <vector>

#include "db.h"

int load_network_settings(NetworkSettings* out) {
    std::vector<std::string> cols;
    // The brace assignment below copies by position, so this select list must keep the field order
    // of NetworkSettings.
    if (db_lookup(
            "select dhcp,address,subnetmask,gateway,dnsserver,dnsserver2,wanaddress from network_settings "
            "where lan_index='1'",
            &cols) != DB_ROW ||
        cols.size() != 7)
        return -1;
    *out = {cols[0], cols[1], cols[2], cols[3], cols[4], cols[5], cols[6]};
    return 0;
}

bool checkAddress(const std::string& text) {
    // Starting with one empty part makes a leading dot leave an empty first part; each dot opens a
    // new one, so "1..3.4" becomes {"1","","3","4"} and fails at the second.
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '.') {
            parts.emplace_back();
        } else if (c >= '0' && c <= '9') {
            parts.back() += c;
            if (parts.back().size() > 3) return false;
        } else {
            return false;
        }
    }
    if (parts.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i) {
        if (parts[i].empty()) return false;
        if (strtoul(parts[i].c_str(), nullptr, 10) > 255) return false;
    }
    return true;
}

namespace {

// inet_pton stops at a NUL byte, so a stored value with one inside would
// pass for its first part alone; such a value is no address.
bool parse_ipv4(const std::string& text, in_addr* out) {
    if (text.find('\0') != std::string::npos) return false;
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

}  // namespace

std::string network_address(const std::string& address, const std::string& netmask) {
    in_addr addr{};
    in_addr mask{};
    if (!parse_ipv4(address, &addr) || !parse_ipv4(netmask, &mask)) return "0.0.0.0";
    in_addr net{};
    net.s_addr = addr.s_addr & mask.s_addr;
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &net, buf, sizeof buf)) return "0.0.0.0";
    return buf;
}
