// Live network state of the appliance's LAN interface eth0, shared by
// netconfgen and netstatus: its IPv4 address and netmask (interface
// requests), the default gateway (a dump of the kernel's main routing table
// over rtnetlink) and the first two name servers of /etc/resolv.conf, and
// the write-back of all five into the `network_settings` row of LAN 1.
//
// Receiving and parsing are kept apart: readNlSock only collects datagrams
// into the caller's fixed buffer, walk_routes and parseRoutes read a byte
// buffer of a given length and never look past it, so crafted buffers can
// be fed to them directly.
#ifndef VEMO_LIVE_STATE_H
#define VEMO_LIVE_STATE_H

#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>

#include <string>

// Size of the route request and reply buffer; the whole dump, end-of-dump
// message included, has to fit into it.
#define NL_BUFSIZE 8192

// Size of the caller's address and netmask text buffers.
#define ADDR_TEXT_SIZE 20

struct nlmsghdr;

// One route of the dump, zeroed before each message is read into it.
struct route_info {
    struct in_addr dst_addr;    // RTA_DST; 0 for a default route
    struct in_addr src_addr;    // RTA_PREFSRC
    struct in_addr gw_addr;     // RTA_GATEWAY
    char if_name[IF_NAMESIZE];  // RTA_OIF turned into a name
};

// ---- Interface address ----

// Reads the IPv4 address and netmask of eth0 into the two ADDR_TEXT_SIZE
// buffers. Returns 0 when both were read, -1 when the socket could not be
// opened, eth0 is missing or has no IPv4 address; a text that could not be
// read is left as the caller filled it.
int read_interface_address(char* address, char* netmask);

// ---- Default gateway ----

// Dumps the routing table and sets `gateway` to the gateway of the last
// IPv4 default route of the main table (empty when there is none). Returns
// 0 when the dump was requested, read and walked, -1 when sending or
// reading failed (then `gateway` is unchanged).
int get_gateway(std::string* gateway);

// Collects the reply of a route dump from `sockFd` into `bufPtr`, which
// holds NL_BUFSIZE bytes; never writes beyond it. Returns the number of
// bytes of route messages collected (the end-of-dump message not counted),
// or -1 on a receive error, a malformed or cut chunk, an error reply, or a
// reply that does not fit.
int readNlSock(int sockFd, char* bufPtr, int seqNum, int pId);

// Walks the `len` bytes of collected route messages at `buf` and hands each
// whole message to parseRoutes, reusing `rtInfo` (zeroed per message).
// Returns the gateway of the last IPv4 default route of the main table as
// dotted-quad text ("0.0.0.0" for one without a gateway), or the empty
// text when there is none.
std::string walk_routes(const char* buf, size_t len, route_info* rtInfo);

// Reads one netlink message of `len` bytes (its nlmsg_len, at most the bytes
// available at `msg`) into the zeroed `rtInfo`. Returns true for an IPv4
// default route of the main table, whose gateway is then in
// rtInfo->gw_addr (0.0.0.0 when it has none). Anything else, and any
// message too short for what it claims, gives false.
bool parseRoutes(const char* msg, size_t len, route_info* rtInfo);

// The same for a message whose header the caller has already checked to be
// whole (NLMSG_OK): its nlmsg_len bytes are read.
bool parseRoutes(struct nlmsghdr* nlHdr, route_info* rtInfo);

// ---- Name servers ----

// Sets both texts to `deftext`, then replaces them with the values of the
// first and second nameserver lines of /etc/resolv.conf, taken from the
// line's twelfth character unchanged. A missing file leaves the defaults.
void read_nameservers(const char* deftext, std::string& nameserver1, std::string& nameserver2);

// The same for the resolver file at `path`. Returns 0 when the file was
// read, -1 when it could not be opened.
int read_nameservers_file(const char* path, const char* deftext, std::string& nameserver1,
                          std::string& nameserver2);

// ---- Write-back ----

// Collects the live state and writes it into the row of LAN 1 on `conn`,
// printing the statement first. `deftext` stands for every value that could
// not be read (address, netmask, name servers, and the gateway when the
// route query failed).
void record_live_state(const char* deftext);

// The write-back statement for the given values, each quoted so that no
// value can break or change it.
std::string network_settings_statement(const char* address, const char* netmask, const char* gw,
                                       const std::string& nameserver1, const std::string& nameserver2);

#endif
