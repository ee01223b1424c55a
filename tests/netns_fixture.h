// Test support for the network programs: a throwaway network namespace
// whose eth0 is one end of a veth pair, the other end (peer0) living in a
// second namespace, so nothing is ever added to the machine's own network.
// The namespace's resolver file is /etc/netns/NAME/resolv.conf, which
// `ip netns exec` mounts over /etc/resolv.conf; every program run checks
// that the mount is in place before it starts.
//
// Everything is removed in the destructor, also after a failed test:
// processes still running in either namespace (dnsmasq, dhclient: all
// started by the test), both namespaces, /etc/netns/NAME and the scratch
// directory (a TempDir). Namespaces left by an earlier run of these tests
// that was killed are removed on the next construction.
#ifndef VEMO_NETNS_FIXTURE_H
#define VEMO_NETNS_FIXTURE_H

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_cmd.h"
#include "temp_dir.h"

// Network namespaces need root; elsewhere the test is skipped, not failed.
#define NETNS_REQUIRE_ROOT()                                                \
    do {                                                                    \
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root"; \
    } while (0)

// The write-back statement line as the programs print it, for values that
// hold no quote or backslash.
std::string writeback_line(const std::string& address, const std::string& netmask, const std::string& gw,
                           const std::string& dns1, const std::string& dns2);

class NetNs {
public:
    NetNs();
    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    bool ok() const { return ok_; }
    const std::string& name() const { return name_; }
    const std::string& peer() const { return peer_; }
    // Scratch directory of this namespace (files, stand-ins, logs).
    const std::string& dir() const { return dir_.path; }
    std::string resolv_path() const { return "/etc/netns/" + name_ + "/resolv.conf"; }

    // `ip -n NAME ARGS` / `ip -n PEER ARGS`; true on success.
    bool ip(const std::string& args) const;
    bool peer_ip(const std::string& args) const;

    // Runs argv inside the namespace with `path_prefix` (if any) in front
    // of PATH.
    CmdResult exec(const std::vector<std::string>& argv, const std::string& path_prefix = "") const;
    // Starts argv inside the peer namespace in the background, output to
    // `log`; it is stopped by the destructor at the latest.
    pid_t spawn_in_peer(const std::vector<std::string>& argv, const std::string& log);

private:
    std::string name_, peer_;
    TempDir dir_;
    bool ok_ = false;
    std::vector<pid_t> spawned_;
};

#endif
