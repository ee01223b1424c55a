#include "live_state.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db.h"

// ---- Interface address ----

int read_interface_address(char* address, char* netmask) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;

    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_addr.sa_family = AF_INET;
    strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);

    // A failed request leaves the record as it was, so each answer is only
    // taken when its own request succeeded; otherwise the caller's default
    // stays instead of whatever the previous request left behind.
    int rc = 0;
    struct sockaddr_in sin;
    if (ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
        memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        snprintf(address, ADDR_TEXT_SIZE, "%s", inet_ntoa(sin.sin_addr));
    } else {
        rc = -1;
    }
    if (ioctl(fd, SIOCGIFNETMASK, &ifr) == 0) {
        memcpy(&sin, &ifr.ifr_netmask, sizeof sin);
        snprintf(netmask, ADDR_TEXT_SIZE, "%s", inet_ntoa(sin.sin_addr));
    } else {
        rc = -1;
    }
    close(fd);
    return rc;
}

// ---- Default gateway ----

// The header of a message inside a byte buffer that need not be aligned.
static struct nlmsghdr header_at(const char* p) {
    struct nlmsghdr h;
    memcpy(&h, p, sizeof h);
    return h;
}

static void report_bad_packet() { perror("Error in recieved packet"); }

int readNlSock(int sockFd, char* bufPtr, int seqNum, int pId) {
    size_t msgLen = 0;
    for (;;) {
        size_t room = NL_BUFSIZE - msgLen;
        char* chunk = bufPtr + msgLen;
        // MSG_TRUNC makes recv tell the datagram's real length, so a chunk
        // cut short for want of room is caught here instead of being taken
        // as a smaller dump.
        ssize_t got = recv(sockFd, chunk, room, MSG_TRUNC);
        if (got < 0) {
            perror("SOCK READ: ");
            return -1;
        }
        size_t clen = (size_t)got;
        if (clen > room) {
            errno = EMSGSIZE;
            report_bad_packet();
            return -1;
        }
        if (clen < sizeof(struct nlmsghdr)) {
            report_bad_packet();
            return -1;
        }
        struct nlmsghdr first = header_at(chunk);
        if (first.nlmsg_len < sizeof(struct nlmsghdr) || first.nlmsg_len > clen ||
            first.nlmsg_type == NLMSG_ERROR) {
            report_bad_packet();
            return -1;
        }
        if (first.nlmsg_type == NLMSG_DONE) break;

        // Current kernels put the end-of-dump message into the same datagram
        // as the last routes when it fits; looking only at the first header
        // would then wait for a datagram that never comes.
        size_t used = clen;
        bool done = false;
        size_t off = 0;
        while (clen - off >= sizeof(struct nlmsghdr)) {
            struct nlmsghdr h = header_at(chunk + off);
            if (h.nlmsg_len < sizeof(struct nlmsghdr) || h.nlmsg_len > clen - off) break;
            if (h.nlmsg_type == NLMSG_ERROR) {
                report_bad_packet();
                return -1;
            }
            if (h.nlmsg_type == NLMSG_DONE) {
                used = off;
                done = true;
                break;
            }
            size_t step = NLMSG_ALIGN(h.nlmsg_len);
            if (step >= clen - off) break;
            off += step;
        }
        msgLen += used;
        if (done) break;
        if ((first.nlmsg_flags & NLM_F_MULTI) == 0) break;
        if (first.nlmsg_seq == (unsigned)seqNum && first.nlmsg_pid == (unsigned)pId) break;
    }
    return (int)msgLen;
}

bool parseRoutes(const char* msg, size_t len, route_info* rtInfo) {
    const size_t attr_start = NLMSG_LENGTH(sizeof(struct rtmsg));
    if (len < attr_start) return false;
    struct nlmsghdr h = header_at(msg);
    if (h.nlmsg_len < attr_start || h.nlmsg_len > len) return false;
    // Only route messages carry a route; an error or end-of-dump message
    // read as one would yield a made-up gateway.
    if (h.nlmsg_type != RTM_NEWROUTE) return false;

    struct rtmsg rtm;
    memcpy(&rtm, msg + NLMSG_HDRLEN, sizeof rtm);
    if (rtm.rtm_family != AF_INET || rtm.rtm_table != RT_TABLE_MAIN) return false;

    const char* p = msg + attr_start;
    size_t rest = h.nlmsg_len - attr_start;
    while (rest >= sizeof(struct rtattr)) {
        struct rtattr a;
        memcpy(&a, p, sizeof a);
        if (a.rta_len < sizeof a || a.rta_len > rest) break;
        const char* val = p + RTA_LENGTH(0);
        // A 4-byte value is only read from an attribute that holds one.
        if (a.rta_len >= RTA_LENGTH(4)) {
            switch (a.rta_type) {
                case RTA_DST:
                    memcpy(&rtInfo->dst_addr, val, 4);
                    break;
                case RTA_OIF: {
                    int ifindex;
                    memcpy(&ifindex, val, 4);
                    if_indextoname((unsigned)ifindex, rtInfo->if_name);
                    break;
                }
                case RTA_GATEWAY:
                    memcpy(&rtInfo->gw_addr, val, 4);
                    break;
                case RTA_PREFSRC:
                    memcpy(&rtInfo->src_addr, val, 4);
                    break;
                default:
                    break;
            }
        }
        size_t step = RTA_ALIGN(a.rta_len);
        if (step >= rest) break;
        p += step;
        rest -= step;
    }

    return rtInfo->dst_addr.s_addr == 0;
}

bool parseRoutes(struct nlmsghdr* nlHdr, route_info* rtInfo) {
    return parseRoutes(reinterpret_cast<const char*>(nlHdr), nlHdr->nlmsg_len, rtInfo);
}

std::string walk_routes(const char* buf, size_t len, route_info* rtInfo) {
    std::string gateway;
    const char* p = buf;
    size_t left = len;
    while (left >= sizeof(struct nlmsghdr)) {
        struct nlmsghdr h = header_at(p);
        if (h.nlmsg_len < sizeof(struct nlmsghdr) || h.nlmsg_len > left) break;
        memset(rtInfo, 0, sizeof *rtInfo);
        if (parseRoutes(p, h.nlmsg_len, rtInfo)) gateway = inet_ntoa(rtInfo->gw_addr);
        size_t step = NLMSG_ALIGN(h.nlmsg_len);
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return gateway;
}

int get_gateway(std::string* gateway) {
    char msgBuf[NL_BUFSIZE];
    unsigned msgSeq = 0;

    int sock = socket(PF_NETLINK, SOCK_DGRAM, NETLINK_ROUTE);
    if (sock < 0) perror("Socket Creation: ");

    memset(msgBuf, 0, sizeof msgBuf);
    struct nlmsghdr req;
    memset(&req, 0, sizeof req);
    req.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
    req.nlmsg_type = RTM_GETROUTE;
    req.nlmsg_flags = NLM_F_DUMP | NLM_F_REQUEST;
    req.nlmsg_seq = msgSeq++;
    req.nlmsg_pid = (unsigned)getpid();
    memcpy(msgBuf, &req, sizeof req);  // the route message behind it stays zero

    if (send(sock, msgBuf, req.nlmsg_len, 0) < 0) {
        printf("Write To Socket Failed...\n");
        fflush(stdout);
        if (sock >= 0) close(sock);
        return -1;
    }
    int len = readNlSock(sock, msgBuf, (int)msgSeq, getpid());
    if (len < 0) {
        printf("Read From Socket Failed...\n");
        fflush(stdout);
        close(sock);
        return -1;
    }
    route_info* rtInfo = (route_info*)calloc(1, sizeof(route_info));
    if (!rtInfo) {
        close(sock);
        return -1;
    }
    *gateway = walk_routes(msgBuf, (size_t)len, rtInfo);
    free(rtInfo);
    close(sock);
    return 0;
}

// ---- Name servers ----

int read_nameservers_file(const char* path, const char* deftext, std::string& nameserver1,
                          std::string& nameserver2) {
    nameserver1 = deftext;
    nameserver2 = deftext;
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    int count = 0;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        std::string l(line, (size_t)n);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l.compare(0, 10, "nameserver") != 0) continue;
        ++count;
        // A bare keyword has no value; it gives the empty text.
        std::string value = l.size() > 11 ? l.substr(11) : std::string();
        // Blanks and a CR at the end (a file written with CR LF) are no part
        // of the address; kept, they would be written back and grow.
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (count == 1)
            nameserver1 = value;
        else if (count == 2)
            nameserver2 = value;
    }
    free(line);
    fclose(f);
    return 0;
}

void read_nameservers(const char* deftext, std::string& nameserver1, std::string& nameserver2) {
    read_nameservers_file("/etc/resolv.conf", deftext, nameserver1, nameserver2);
}

// ---- Write-back ----

std::string network_settings_statement(const char* address, const char* netmask, const char* gw,
                                       const std::string& nameserver1, const std::string& nameserver2) {
    return sql(
        "update network_settings set address='?', subnetmask='?', gateway='?', dnsserver='?', "
        "dnsserver2='?' where lan_index='1'",
        {address, netmask, gw, nameserver1, nameserver2});
}

void record_live_state(const char* deftext) {
    char address[ADDR_TEXT_SIZE];
    char netmask[ADDR_TEXT_SIZE];
    // Without eth0 or its IPv4 address the program's default text is
    // recorded, never what the buffers happened to hold.
    snprintf(address, sizeof address, "%s", deftext);
    snprintf(netmask, sizeof netmask, "%s", deftext);
    read_interface_address(address, netmask);

    std::string gateway;
    if (get_gateway(&gateway) != 0) gateway = deftext;

    std::string nameserver1, nameserver2;
    read_nameservers(deftext, nameserver1, nameserver2);

    std::string stmt =
        network_settings_statement(address, netmask, gateway.c_str(), nameserver1, nameserver2);
    fwrite(stmt.data(), 1, stmt.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
    db_exec(stmt);
}
