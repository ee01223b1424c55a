// netconfgen end to end in real network namespaces: the generated files,
// the printed order, and the write-back of what Debian's ifupdown and a
// real DHCP client (leasing from dnsmasq in the peer namespace) applied.
//
// "service networking restart" is answered by a stand-in `service` first
// on PATH, which applies the generated interfaces file to the namespace's
// eth0 with ifdown/ifup (-i FILE, private state directory). ifup runs in a
// private mount namespace where /run, /var/lib/dhcp and dhclient's hook
// directories are the test's own, so dhclient's pid and lease files stay in
// the scratch directory and it never rewrites a resolver file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <resolv.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "netns_fixture.h"
#include "testdb.h"

namespace {

const char kMarker[] = "networking restarted\n";

// The stand-in `service`, installed as DIR/bin/service; DIR holds the
// generated interfaces file, ifupdown's state and what the private mounts
// put in place for dhclient.
const char kService[] = R"(#!/bin/sh
[ "$1 $2" = "networking restart" ] || exit 1
D=$(cd "$(dirname "$0")/.." && pwd)
opts="--no-scripts -i $D/interfaces --state-dir $D/state eth0"
{
  ifdown $opts
  D="$D" opts="$opts" unshare --mount --propagation private sh -c '
    mount --bind "$D/run" /run &&
    mount --bind "$D/dhcp" /var/lib/dhcp &&
    mount --bind "$D/enter-hooks" /etc/dhcp/dhclient-enter-hooks.d &&
    mount --bind "$D/exit-hooks" /etc/dhcp/dhclient-exit-hooks.d &&
    exec ifup $opts'
} >>"$D/service.log" 2>&1
echo "networking restarted"
)";

// Installs the stand-in into ns.dir(); returns the directory for PATH.
std::string install_service(const NetNs& ns) {
    const std::string d = ns.dir();
    for (const char* sub : {"/bin", "/run", "/dhcp", "/state", "/enter-hooks", "/exit-hooks"})
        mkdir((d + sub).c_str(), 0700);
    // dhclient-script sources this before it would rewrite the resolver.
    write_file(d + "/enter-hooks/keep-resolver", "make_resolv_conf() { :; }\n");
    write_file(d + "/bin/service", kService, 0755);
    return d + "/bin";
}

void seed_settings(TestDb& db, const std::string& dhcp, const std::string& gw, const std::string& dns1,
                   const std::string& dns2) {
    db.exec(
        "insert into network_settings "
        "(lan_index,dhcp,address,subnetmask,gateway,dnsserver,dnsserver2,wanaddress)"
        " values (1," +
        db.quote(dhcp) + ",'192.0.2.20','255.255.255.0'," + db.quote(gw) + "," + db.quote(dns1) + "," +
        db.quote(dns2) + ",NULL)");
}

void add_template(TestDb& db, const std::string& description, const std::string& data,
                  const std::string& dest) {
    db.exec("insert into templates (description,template_data,filename_dest) values (" +
            db.quote(description) + "," + db.quote(data) + "," + db.quote(dest) + ")");
}

std::vector<Row> stored(TestDb& db) {
    return db.query("select address,subnetmask,gateway,dnsserver,dnsserver2 from network_settings");
}

const char kStatic[] =
    "auto eth0\niface eth0 inet static\n\taddress %NW_ADDRESS%\n\tnetmask %NW_SUBNETMASK%\n"
    "\t%NW_GATEWAY%\n";
const char kResolv[] = "# netconfgen\n%NW_DNSSERVER%";

// The name servers glibc's resolver takes from `path`: read with
// res_ninit in a child whose own /etc/resolv.conf is that file.
std::string servers_glibc_reads(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return "<pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(path.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(1);
        struct __res_state st {};
        if (res_ninit(&st) != 0) _exit(2);
        std::string out;
        for (int i = 0; i < st.nscount; ++i) out += std::string(inet_ntoa(st.nsaddr_list[i].sin_addr)) + " ";
        if (write(fds[1], out.data(), out.size()) < 0) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<failed>";
}

}  // namespace

// The static file takes the stored values; ifup applies it, and the
// write-back records what eth0 then really has: the gateway line for any
// stored gateway that is an address (not 0.0.0.0), and the name servers
// that glibc reads from the generated resolver file, as they were stored.
TEST(Netconfgen, StaticAddressAppliedByIfupdown) {
    NETNS_REQUIRE_ROOT();
    struct Case {
        const char* gw;
        const char* gateway_line;
        const char* live_gw;
    } cases[] = {
        {"192.0.2.254", "gateway 192.0.2.254", "192.0.2.254"},
        {"192.0.2.1", "gateway 192.0.2.1", "192.0.2.1"},  // short, but an address: kept
        {"0.0.0.0", "", ""},                              // no gateway line, so no default route
        {"gw.example.org", "", ""},
        {"192.0.2.300", "", ""},
    };
    TestDb db;
    ASSERT_TRUE(db.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gw);
        NetNs ns;
        ASSERT_TRUE(ns.ok());
        std::string bin = install_service(ns);
        db.reset();
        seed_settings(db, "0", c.gw, "203.0.113.53", "198.51.100.53");
        add_template(db, "network_interfaces_static", kStatic, ns.dir() + "/interfaces");
        add_template(db, "network_resolv.conf", kResolv, "/etc/resolv.conf");
        add_template(db, "network_interfaces_dhcp", "iface eth0 inet dhcp\n", ns.dir() + "/unused");
        write_file(ns.resolv_path(), "nameserver 192.0.2.53\n");

        CmdResult r = ns.exec({NETCONFGEN_BIN}, bin);
        EXPECT_EQ(r.status, 0) << r.err;

        const std::string iface = std::string(
                                      "auto eth0\niface eth0 inet static\n\taddress 192.0.2.20\n"
                                      "\tnetmask 255.255.255.0\n\t") +
                                  c.gateway_line + "\n";
        EXPECT_EQ(read_file(ns.dir() + "/interfaces"), iface);
        EXPECT_EQ(read_file(ns.resolv_path()),
                  "# netconfgen\nnameserver 203.0.113.53\nnameserver 198.51.100.53\n");
        EXPECT_EQ(servers_glibc_reads(ns.resolv_path()), "203.0.113.53 198.51.100.53 ");
        EXPECT_EQ(read_file(ns.dir() + "/unused"), "<missing>");
        EXPECT_EQ(r.out, "create network files\nDHCP: 0\n" + iface + "\n\nset to static ip\n" + kMarker +
                             writeback_line("192.0.2.20", "255.255.255.0", c.live_gw, "203.0.113.53",
                                            "198.51.100.53"))
            << read_file(ns.dir() + "/service.log");
        EXPECT_EQ(stored(db), (std::vector<Row>{{std::string("192.0.2.20"), std::string("255.255.255.0"),
                                                 std::string(c.live_gw), std::string("203.0.113.53"),
                                                 std::string("198.51.100.53")}}));
    }
}

// DHCP: the file is written as stored (placeholders and all), the resolver
// file is left alone, and the write-back records the lease that dhclient
// got from dnsmasq.
TEST(Netconfgen, DhcpLeaseFromDnsmasq) {
    NETNS_REQUIRE_ROOT();
    TestDb db;
    ASSERT_TRUE(db.ok());
    NetNs ns;
    ASSERT_TRUE(ns.ok());
    std::string bin = install_service(ns);
    ASSERT_TRUE(ns.peer_ip("addr add 203.0.113.1/24 dev peer0"));
    const std::string leases = ns.dir() + "/dnsmasq.leases";
    ASSERT_GT(ns.spawn_in_peer({"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                "--port=0", "--bind-interfaces", "--interface=peer0", "--except-interface=lo",
                                "--dhcp-range=203.0.113.100,203.0.113.110,255.255.255.0,1h",
                                "--dhcp-option=option:router,203.0.113.1", "--dhcp-authoritative",
                                "--dhcp-leasefile=" + leases, "--pid-file=" + ns.dir() + "/dnsmasq.pid",
                                "--user=root", "--group=root", "--log-dhcp", "--log-facility=-"},
                               ns.dir() + "/dnsmasq.log"),
              0);

    db.reset();
    seed_settings(db, "1", "192.0.2.254", "203.0.113.53", "");
    const std::string dhcp = "auto eth0\niface eth0 inet dhcp\n# %NW_ADDRESS% %NW_GATEWAY%\n";
    add_template(db, "network_interfaces_dhcp", dhcp, ns.dir() + "/interfaces");
    add_template(db, "network_interfaces_static", kStatic, ns.dir() + "/unused");
    add_template(db, "network_resolv.conf", kResolv, "/etc/resolv.conf");
    const std::string resolv = "nameserver 192.0.2.53\r\n";
    write_file(ns.resolv_path(), resolv);

    CmdResult r = ns.exec({NETCONFGEN_BIN}, bin);
    EXPECT_EQ(r.status, 0) << r.err;

    std::istringstream lease(read_file(leases));
    std::string expiry, mac, leased;
    lease >> expiry >> mac >> leased;
    const int host = leased.compare(0, 10, "203.0.113.") == 0 ? atoi(leased.c_str() + 10) : 0;
    ASSERT_TRUE(host >= 100 && host <= 110)
        << read_file(leases) << read_file(ns.dir() + "/service.log") << read_file(ns.dir() + "/dnsmasq.log");
    EXPECT_EQ(read_file(ns.dir() + "/interfaces"), dhcp);
    EXPECT_EQ(read_file(ns.resolv_path()), resolv);
    EXPECT_EQ(read_file(ns.dir() + "/unused"), "<missing>");
    EXPECT_EQ(r.out, "create network files\nDHCP: 1\n" + dhcp + "\n\nset to dynamic ip\n" + kMarker +
                         writeback_line(leased, "255.255.255.0", "203.0.113.1", "192.0.2.53", "0.0.0.0"));
    EXPECT_EQ(stored(db), (std::vector<Row>{{leased, std::string("255.255.255.0"), std::string("203.0.113.1"),
                                             std::string("192.0.2.53"), std::string("0.0.0.0")}}));
}

// An interfaces file that cannot be written stays as it was: networking is
// not restarted and nothing is written back; standard error says why.
TEST(Netconfgen, FailedInterfacesFileStopsTheRestart) {
    NETNS_REQUIRE_ROOT();
    TestDb db;
    ASSERT_TRUE(db.ok());
    for (const char* dhcp : {"0", "1"}) {
        SCOPED_TRACE(dhcp);
        NetNs ns;
        ASSERT_TRUE(ns.ok());
        std::string bin = install_service(ns);
        db.reset();
        seed_settings(db, dhcp, "192.0.2.254", "203.0.113.53", "");
        const std::string dest = ns.dir() + "/gone/interfaces";
        add_template(db, "network_interfaces_static", kStatic, dest);
        add_template(db, "network_interfaces_dhcp", "iface eth0 inet dhcp\n", dest);
        add_template(db, "network_resolv.conf", kResolv, "/etc/resolv.conf");
        write_file(ns.resolv_path(), "nameserver 192.0.2.53\n");
        const auto before = stored(db);

        CmdResult r = ns.exec({NETCONFGEN_BIN}, bin);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find(kMarker), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("set to"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(dest + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("networking is not restarted"), std::string::npos) << r.err;
        EXPECT_EQ(stored(db), before);
        EXPECT_EQ(read_file(ns.dir() + "/service.log"), "<missing>");
    }
}

// A stored value with a line break or NUL would put lines of its own into
// the interfaces file, which ifup runs as root ("up id > FILE"): no file is
// written, networking is not restarted and nothing is written back.
TEST(Netconfgen, ValuesWithLineBreaksWriteNothing) {
    NETNS_REQUIRE_ROOT();
    struct Case {
        const char* column;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"address", "192.0.2.20\n\tup id > /tmp/vemo-injected"},
        {"gateway", "192.0.2.254\r\n\tup id"},
        {"dnsserver", std::string("203.0.113.53\0", 13)},
    };
    TestDb db;
    ASSERT_TRUE(db.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        NetNs ns;
        ASSERT_TRUE(ns.ok());
        std::string bin = install_service(ns);
        db.reset();
        seed_settings(db, "0", "192.0.2.254", "203.0.113.53", "");
        db.exec(std::string("update network_settings set ") + c.column + "=" + db.quote(c.value));
        add_template(db, "network_interfaces_static", kStatic, ns.dir() + "/interfaces");
        add_template(db, "network_resolv.conf", kResolv, "/etc/resolv.conf");
        write_file(ns.resolv_path(), "nameserver 192.0.2.53\n");
        const auto before = stored(db);

        CmdResult r = ns.exec({NETCONFGEN_BIN}, bin);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(ns.dir() + "/interfaces"), "<missing>");
        EXPECT_EQ(read_file(ns.resolv_path()), "nameserver 192.0.2.53\n");
        EXPECT_EQ(r.out.find(kMarker), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string("stored ") + c.column + " holds a line break"), std::string::npos)
            << r.err;
        EXPECT_EQ(stored(db), before);
        EXPECT_EQ(read_file("/tmp/vemo-injected"), "<missing>");
    }
}

// Without what it needs netconfgen still restarts networking and records
// the live state, with "0.0.0.0" for whatever cannot be read.
TEST(Netconfgen, MissingRowsAndTemplates) {
    NETNS_REQUIRE_ROOT();
    struct Case {
        const char* name;
        bool row;
        bool duplicate_static;
        std::string out_before_restart;
        std::string resolv_after;
    } cases[] = {
        {"no settings row: nothing written", false, false, "create network files\n", "search example.org\n"},
        {"duplicated static template: only the resolver file", true, true, "create network files\nDHCP: \n",
         "# netconfgen\n"},
    };
    TestDb db;
    ASSERT_TRUE(db.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetNs ns;
        ASSERT_TRUE(ns.ok());
        std::string bin = install_service(ns);
        db.reset();
        if (c.row) seed_settings(db, "", "192.0.2.254", "", "");
        add_template(db, "network_interfaces_static", kStatic, ns.dir() + "/interfaces");
        if (c.duplicate_static)
            add_template(db, "network_interfaces_static", kStatic, ns.dir() + "/interfaces");
        add_template(db, "network_resolv.conf", kResolv, "/etc/resolv.conf");
        write_file(ns.resolv_path(), "search example.org\n");

        CmdResult r = ns.exec({NETCONFGEN_BIN}, bin);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(ns.dir() + "/interfaces"), "<missing>");
        EXPECT_EQ(read_file(ns.resolv_path()), c.resolv_after);
        // eth0 down without address, no route, no nameserver line.
        EXPECT_EQ(r.out, c.out_before_restart + kMarker +
                             writeback_line("0.0.0.0", "0.0.0.0", "", "0.0.0.0", "0.0.0.0"));
    }
}
