// netstatus in real network namespaces: what it prints and stores for the
// routes, addresses and resolver files the kernel and the namespace really
// have. Needs root (namespaces) and the private test database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "netns_fixture.h"
#include "testdb.h"

namespace {

// Two name servers, expected as dns1 and dns2 in file order.
const std::string kTwoServers = "nameserver 203.0.113.53\nnameserver 198.51.100.53\n";
const std::vector<std::string> kLan = {"addr add 192.0.2.20/24 dev eth0", "link set eth0 up"};

// a is taken by value, so the shared kLan is never changed by appending.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One scenario: the ip commands and resolver file to set up, and the five values expected both in
// the printed statement and in row 1.
struct Case {
    const char* name;
    std::vector<std::string> setup;  // `ip -n NAME` arguments, in order
    std::string resolv;
    std::string address, netmask, gw, dns1, dns2;
};

// Every live column of LAN 1 starts as "stale", so each expected empty value proves netstatus
// overwrote it; dhcp '0' and wanaddress must survive, and the LAN 2 row checks that only lan_index
// 1 is updated.
void seed(TestDb& db) {
    db.reset();
    db.exec(
        "insert into network_settings "
        "(lan_index,dhcp,address,subnetmask,gateway,dnsserver,dnsserver2,wanaddress)"
        " values (1,'0','stale','stale','stale','stale','stale','door.example');"
        "insert into network_settings (lan_index,address) values (2,'198.51.100.7')");
}

}  // namespace

TEST(Netstatus, RecordsLiveState) {
    NETNS_REQUIRE_ROOT();
    const std::vector<std::string> via1 = with(kLan, {"route add default via 192.0.2.1"});
    const Case cases[] = {
        {"one default route", via1, kTwoServers, "192.0.2.20", "255.255.255.0", "192.0.2.1", "203.0.113.53",
         "198.51.100.53"},
        {"two default routes: the later in the dump wins",
         with(kLan,
              {"route add default via 192.0.2.1 metric 100", "route add default via 192.0.2.254 metric 200"}),
         kTwoServers, "192.0.2.20", "255.255.255.0", "192.0.2.254", "203.0.113.53", "198.51.100.53"},
        {"default route without gateway", with(kLan, {"route add default dev eth0"}), kTwoServers,
         "192.0.2.20", "255.255.255.0", "0.0.0.0", "203.0.113.53", "198.51.100.53"},
        {"no default route", kLan, kTwoServers, "192.0.2.20", "255.255.255.0", "", "203.0.113.53",
         "198.51.100.53"},
        {"IPv6 default and other-table default ignored",
         with(kLan, {"-6 route add default dev eth0", "route add default via 192.0.2.9 table 100"}),
         kTwoServers, "192.0.2.20", "255.255.255.0", "", "203.0.113.53", "198.51.100.53"},
        {"netmask /25 of a second range",
         {"addr add 198.51.100.130/25 dev eth0", "link set eth0 up"},
         "",
         "198.51.100.130",
         "255.255.255.128",
         "",
         "",
         ""},
        {"eth0 without IPv4 address",
         {"link set eth0 up"},
         kTwoServers,
         "",
         "",
         "",
         "203.0.113.53",
         "198.51.100.53"},
        {"no eth0 at all", {"link del eth0"}, kTwoServers, "", "", "", "203.0.113.53", "198.51.100.53"},
        {"resolver: tab", via1, "nameserver\t203.0.113.53\n", "192.0.2.20", "255.255.255.0", "192.0.2.1",
         "203.0.113.53", ""},
        {"resolver: two blanks keep one", via1, "nameserver  203.0.113.53\n", "192.0.2.20", "255.255.255.0",
         "192.0.2.1", " 203.0.113.53", ""},
        {"resolver: CR LF and trailing blanks are not part of the value", via1,
         "nameserver 203.0.113.53\r\nnameserver 198.51.100.53 \t\r\n", "192.0.2.20", "255.255.255.0",
         "192.0.2.1", "203.0.113.53", "198.51.100.53"},
        {"resolver: commented and indented lines skipped", via1,
         "#nameserver 192.0.2.99\n nameserver 192.0.2.98\nsearch example.org\nnameserver 203.0.113.53\n",
         "192.0.2.20", "255.255.255.0", "192.0.2.1", "203.0.113.53", ""},
        {"resolver: three servers, third ignored", via1,
         "nameserver 203.0.113.53\nnameserver 198.51.100.53\nnameserver 192.0.2.53\n", "192.0.2.20",
         "255.255.255.0", "192.0.2.1", "203.0.113.53", "198.51.100.53"},
        {"resolver: one server", via1, "domain example.org\nnameserver 198.51.100.53", "192.0.2.20",
         "255.255.255.0", "192.0.2.1", "198.51.100.53", ""},
        {"resolver: none at all", via1, "search example.org\n", "192.0.2.20", "255.255.255.0", "192.0.2.1",
         "", ""},
    };
    TestDb db;
    ASSERT_TRUE(db.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reseeded for every case so values written by the previous case cannot satisfy this one.
        seed(db);
        // A fresh namespace per case, so routes and addresses from earlier cases are gone.
        NetNs ns;
        ASSERT_TRUE(ns.ok());
        for (const std::string& s : c.setup) ASSERT_TRUE(ns.ip(s)) << s;
        // Written even when empty, as in the /25 case, which then expects no name servers.
        write_file(ns.resolv_path(), c.resolv);

        CmdResult r = ns.exec({NETSTATUS_BIN});
        EXPECT_EQ(r.status, 0) << r.err;
        // The printed update statement must carry the same five values as the row.
        EXPECT_EQ(r.out, writeback_line(c.address, c.netmask, c.gw, c.dns1, c.dns2));
        auto rows = db.query(
            "select address,subnetmask,gateway,dnsserver,dnsserver2,dhcp,wanaddress "
            "from network_settings order by lan_index");
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], (Row{c.address, c.netmask, c.gw, c.dns1, c.dns2, std::string("0"),
                                std::string("door.example")}));
        // The LAN 2 address from seed must be unchanged.
        EXPECT_EQ(rows[1][0], std::string("198.51.100.7"));  // other LANs untouched
    }
}

// A name server read from the resolver file is data, never statement text.
TEST(Netstatus, QuoteInNameServerIsStoredAsWritten) {
    NETNS_REQUIRE_ROOT();
    TestDb db;
    ASSERT_TRUE(db.ok());
    seed(db);
    NetNs ns;
    ASSERT_TRUE(ns.ok());
    // If pasted into the statement unescaped, the quote would end the string and add a dhcp
    // assignment.
    const std::string evil = "203.0.113.53', dhcp='1";
    write_file(ns.resolv_path(), "nameserver " + evil + "\nnameserver a\\'b\n");

    CmdResult r = ns.exec({NETSTATUS_BIN});
    // Each quote is doubled and the backslash doubled in the printed statement, yet the stored
    // values equal the file text exactly and dhcp stays '0'.
    EXPECT_EQ(r.out,
              "update network_settings set address='', subnetmask='', gateway='', "
              "dnsserver='203.0.113.53'', dhcp=''1', dnsserver2='a\\\\''b' where lan_index='1'\n");
    auto rows = db.query("select dnsserver,dnsserver2,dhcp from network_settings where lan_index=1");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (Row{evil, std::string("a\\'b"), std::string("0")}));
}

TEST(Netstatus, NoDatabaseNoOutput) {
    NETNS_REQUIRE_ROOT();
    NetNs ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(ns.ip("addr add 192.0.2.20/24 dev eth0"));
    // Pointing the MySQL socket at a path that does not exist makes the connection fail; netstatus
    // must still exit 0 and print nothing on standard output.
    CmdResult r = ns.exec({"env", "MYSQL_UNIX_PORT=/nonexistent/vemo.sock", NETSTATUS_BIN});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}
