// The address check and the network derivation of the stored LAN settings.
#include "network_settings.h"

#include <gtest/gtest.h>

TEST(CheckAddress, DottedQuadOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1.2.3.4", true},
        {"255.255.255.255", true},
        {"0.0.0.0", true},
        {"010.001.0.9", true},
        {"203.0.113.7", true},
        {"1.2.3.4.", true},   // the empty fifth part is not judged
        {"1.2.3.4.5", true},  // parts behind the fourth only pass the character rules
        {"1.2.3.4.999", true},
        {"256.1.1.1", false},
        {"1.2.3.256", false},
        {"1.2.3", false},
        {"1..3.4", false},
        {".1.2.3", false},
        {"1.2.3.4.1234", false},
        {"0001.2.3.4", false},
        {"", false},
        {"sip.example.org", false},
        {"a1.2.3.4", false},
        {"1.2.3.4:5060", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"1.2.3.-4", false},
        {"1.2.3.4\xc2\xa0", false},
        {std::string("1.2.3.4\0", 8), false},
    };
    // Each value is printed between quotes on failure so leading and trailing blanks show.
    for (const auto& c : cases) EXPECT_EQ(checkAddress(c.first), c.second) << '"' << c.first << '"';
}

TEST(NetworkAddress, AddressAndNetmask) {
    struct Case {
        std::string address, netmask, network;
    };
    const std::vector<Case> cases = {
        {"192.168.1.20", "255.255.255.0", "192.168.1.0"},
        {"192.168.1.20", "255.255.0.0", "192.168.0.0"},
        {"198.51.100.77", "255.255.255.192", "198.51.100.64"},
        {"192.0.2.9", "0.0.0.0", "0.0.0.0"},
        {"", "255.255.255.0", "0.0.0.0"},
        {"192.168.1.20", "255.255.255.0 ", "0.0.0.0"},
        {"192.168.1.20", "", "0.0.0.0"},
        {"intercom.local", "255.255.255.0", "0.0.0.0"},
        {"192.168.1.256", "255.255.255.0", "0.0.0.0"},
        {std::string("192.168.1.20\0x", 14), "255.255.255.0", "0.0.0.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(network_address(c.address, c.netmask), c.network) << c.address << " / " << c.netmask;
}
