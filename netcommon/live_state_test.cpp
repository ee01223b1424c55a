// The route reader and walker over crafted bytes: each buffer is copied
// into an allocation of exactly its size (and once more at an odd address),
// so the sanitizer build catches any read past the end or misaligned read.
// readNlSock gets its chunks as real datagrams over a socket pair.
#include "live_state.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<char>;

// Appends the raw bytes of any object, so kernel structs such as nlmsghdr, rtmsg and rtattr land
// in the buffer exactly as laid out in memory.
void put(Bytes& b, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    b.insert(b.end(), c, c + n);
}

// Pads to the 4-byte attribute alignment: rtmsg (12 bytes) plus a 4-byte rtattr plus a 2-byte
// value gives 18 bytes, padded to 20.
void pad4(Bytes& b) {
    while (b.size() % 4) b.push_back(0);
}

// One route attribute; len_override writes an rta_len that disagrees with the value bytes, while
// padding still follows the real value size.
struct Attr {
    unsigned short type;
    Bytes value;
    int len_override = -1;  // rta_len as written, -1: the true length
};

// The dotted quad only spells four value bytes, so the same helper also builds the RTA_OIF and
// RTA_PRIORITY values the cases need.
Attr ipv4(unsigned short type, const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    Bytes v(4);
    memcpy(v.data(), &a, 4);
    return {type, v};
}

// One netlink message: header, route message, attributes.
Bytes route_msg(const std::vector<Attr>& attrs, unsigned char family = AF_INET,
                unsigned char table = RT_TABLE_MAIN, unsigned short type = RTM_NEWROUTE,
                unsigned short flags = NLM_F_MULTI) {
    // Only family and table are set in rtmsg, so rtm_dst_len, type and scope stay zero; nlmsg_seq
    // and nlmsg_pid stay zero too.
    Bytes body;
    rtmsg rtm{};
    rtm.rtm_family = family;
    rtm.rtm_table = table;
    put(body, &rtm, sizeof rtm);
    for (const Attr& a : attrs) {
        rtattr ra{};
        ra.rta_type = a.type;
        ra.rta_len = a.len_override >= 0 ? a.len_override : RTA_LENGTH(a.value.size());
        put(body, &ra, sizeof ra);
        put(body, a.value.data(), a.value.size());
        pad4(body);
    }
    nlmsghdr h{};
    // With one 4-byte gateway attribute: 16 (header) + 12 (rtmsg) + 8 (attribute) = 36 bytes, the
    // size the read test's arithmetic builds on.
    h.nlmsg_len = sizeof h + body.size();
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    Bytes out;
    put(out, &h, sizeof h);
    put(out, body.data(), body.size());
    return out;
}

// A header plus one int, where an error reply carries its code: 16 + 4 = 20 bytes, which is also
// the end-of-dump size the read test reserves.
Bytes control_msg(unsigned short type, int error = 0) {
    nlmsghdr h{};
    h.nlmsg_len = sizeof h + sizeof(int);
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_MULTI;
    Bytes out;
    put(out, &h, sizeof h);
    put(out, &error, sizeof error);
    return out;
}

Bytes cat(std::vector<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Overwrites nlmsg_len, the first four bytes of the message, in host order, leaving the content as
// built.
void set_len(Bytes& msg, uint32_t len) { memcpy(msg.data(), &len, sizeof len); }

// The copy is exactly buf.size() + offset bytes, so any read past the buffer's end leaves the
// allocation; offset 1 misaligns every header inside it.
std::string walk(const Bytes& buf, size_t offset) {
    std::unique_ptr<char[]> copy(new char[buf.size() + offset]);
    if (!buf.empty()) memcpy(copy.get() + offset, buf.data(), buf.size());
    // Left unzeroed on purpose: walk_routes zeroes it per message, so stale contents must never
    // surface.
    route_info rt;
    return walk_routes(copy.get() + offset, buf.size(), &rt);
}

const Attr kDefaultVia1 = ipv4(RTA_GATEWAY, "192.0.2.1");
const Attr kLanDst = ipv4(RTA_DST, "192.0.2.0");

}  // namespace

TEST(RouteWalk, CraftedDumps) {
    Bytes cut = route_msg({kDefaultVia1});
    // The header still claims 36 bytes while only 34 are present.
    cut.resize(cut.size() - 2);
    Bytes len_beyond = route_msg({kDefaultVia1});
    // Claims 40 bytes for a 36-byte message.
    set_len(len_beyond, len_beyond.size() + 4);
    Bytes len_below_header = route_msg({kDefaultVia1});
    // 8 is below the 16-byte header itself.
    set_len(len_below_header, 8);
    Bytes len_below_route = route_msg({kDefaultVia1});
    // 20 covers the header but not the 12-byte rtmsg, which needs 28.
    set_len(len_below_route, 20);
    Bytes short_attr = route_msg({{RTA_GATEWAY, Bytes{1, 2}}});
    // Claims 6 bytes: only 2 of the 4 value bytes belong to the attribute.
    Attr six = ipv4(RTA_GATEWAY, "192.0.2.1");
    six.len_override = 6;
    Bytes gw_attr_len_6 = route_msg({six});
    Attr over = ipv4(RTA_GATEWAY, "192.0.2.1");
    // 200 runs past the message end; zero below must stop the walk, so the valid gateway after it
    // is not read either.
    over.len_override = 200;
    Attr zero = ipv4(RTA_GATEWAY, "192.0.2.1");
    zero.len_override = 0;

    struct Case {
        const char* name;
        Bytes buf;
        const char* want;
    } cases[] = {
        {"empty", {}, ""},
        {"one default route", route_msg({kDefaultVia1}), "192.0.2.1"},
        {"two default routes: the later wins",
         cat({route_msg({kDefaultVia1}), route_msg({ipv4(RTA_GATEWAY, "198.51.100.1")})}), "198.51.100.1"},
        {"default route without gateway", route_msg({ipv4(RTA_OIF, "0.0.0.1")}), "0.0.0.0"},
        {"only routes with a destination", route_msg({kLanDst, ipv4(RTA_PREFSRC, "192.0.2.20")}), ""},
        {"IPv6 default route ignored", route_msg({kDefaultVia1}, AF_INET6), ""},
        {"local table ignored", route_msg({kDefaultVia1}, AF_INET, RT_TABLE_LOCAL), ""},
        {"other table ignored", route_msg({kDefaultVia1}, AF_INET, 100), ""},
        {"error message is not a route", control_msg(NLMSG_ERROR, -1), ""},
        {"error message laid out like a route is not one",
         route_msg({kDefaultVia1}, AF_INET, RT_TABLE_MAIN, NLMSG_ERROR), ""},
        {"error message after a route keeps it",
         cat({route_msg({kDefaultVia1}), route_msg({kLanDst}, AF_INET, RT_TABLE_MAIN, NLMSG_ERROR)}),
         "192.0.2.1"},
        {"truncated message", cut, ""},
        {"length beyond the data", len_beyond, ""},
        {"length below the header", len_below_header, ""},
        {"length below the route message", len_below_route, ""},
        {"truncated second message keeps the first",
         cat({route_msg({kDefaultVia1}), Bytes(cut.begin(), cut.end())}), "192.0.2.1"},
        {"attribute too short for a value", short_attr, "0.0.0.0"},
        {"attribute length 6 not read as 4 bytes", gw_attr_len_6, "0.0.0.0"},
        {"attribute length beyond the message", route_msg({over}), "0.0.0.0"},
        {"attribute length zero", route_msg({zero, kDefaultVia1}), "0.0.0.0"},
        {"attributes after the gateway", route_msg({kDefaultVia1, ipv4(RTA_PRIORITY, "0.0.0.100")}),
         "192.0.2.1"},
    };
    for (const Case& c : cases) {
        // Each case runs at the aligned and at an odd address.
        for (size_t offset : {0, 1})
            EXPECT_EQ(walk(c.buf, offset), c.want) << c.name << " at offset " << offset;
        // A single whole message handed over by its header reads the same.
        if (c.buf.size() >= sizeof(nlmsghdr) && NLMSG_OK((const nlmsghdr*)c.buf.data(), c.buf.size()) &&
            NLMSG_ALIGN(((const nlmsghdr*)c.buf.data())->nlmsg_len) >= c.buf.size()) {
            // A uint32_t array gives the header overload a 4-byte aligned nlmsghdr, unlike the
            // char buffer.
            std::unique_ptr<uint32_t[]> aligned(new uint32_t[(c.buf.size() + 3) / 4]);
            memcpy(aligned.get(), c.buf.data(), c.buf.size());
            route_info rt{};
            const bool is_default = parseRoutes(reinterpret_cast<nlmsghdr*>(aligned.get()), &rt);
            // A non-default result maps to the empty text, so both overloads are held to the same
            // expectation strings.
            EXPECT_EQ(is_default ? std::string(inet_ntoa(rt.gw_addr)) : std::string(), c.want)
                << c.name << " by header";
        }
    }
}

namespace {

// Sends each chunk as one datagram, then runs readNlSock on the other end.
// The receive time-out turns a reader that waits for a datagram that never
// comes into a failed read instead of a hanging test.
struct ReadResult {
    int count;
    Bytes collected;
};

// SOCK_DGRAM on a UNIX pair keeps chunk boundaries, so each chunk reaches readNlSock as one
// receive, as netlink datagrams would.
ReadResult read_chunks(const std::vector<Bytes>& chunks) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    // Enlarged buffers let every chunk, up to three of 4 KiB or one above 8 KiB, be queued before
    // the single reader starts.
    int sndbuf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    timeval tv{5, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (const Bytes& c : chunks) EXPECT_EQ(send(sv[0], c.data(), c.size(), 0), (ssize_t)c.size());
    std::unique_ptr<char[]> buf(new char[NL_BUFSIZE]);
    int n = readNlSock(sv[1], buf.get(), 1, getpid());
    ReadResult r{n, {}};
    // Only a positive count has bytes to compare; -1 and 0 leave collected empty.
    if (n > 0) r.collected.assign(buf.get(), buf.get() + n);
    close(sv[0]);
    close(sv[1]);
    return r;
}

}  // namespace

TEST(RouteRead, Chunks) {
    Bytes r1 = route_msg({kDefaultVia1});
    Bytes r2 = route_msg({kLanDst});
    Bytes done = control_msg(NLMSG_DONE);
    // No NLM_F_MULTI: a single reply, so the read must stop after it without waiting for an
    // end-of-dump message.
    Bytes single = route_msg({kDefaultVia1}, AF_INET, RT_TABLE_MAIN, RTM_NEWROUTE, 0);
    Bytes bad_len = route_msg({kDefaultVia1});
    // Claims one byte more than the datagram carries.
    set_len(bad_len, bad_len.size() + 1);
    // Up to 4 KiB of routes per chunk: two fit, a third does not.
    Bytes big;
    while (big.size() + r2.size() <= 4096) big = cat({big, r2});
    // 8172 bytes: exactly the room of the 20-byte end-of-dump message left.
    Bytes full;
    while (full.size() + r2.size() <= NL_BUFSIZE) full = cat({full, r2});
    // Guards the arithmetic above: 227 messages of 36 bytes are 8172, leaving 20; if struct sizes
    // differ, the edge cases below would miss the edge.
    ASSERT_EQ(NL_BUFSIZE - full.size(), done.size());
    // 8 bytes more: the end-of-dump message no longer fits.
    Bytes overfull = cat(
        {Bytes(full.begin(), full.end() - r2.size()), route_msg({kLanDst, ipv4(RTA_PREFSRC, "192.0.2.20")})});

    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        int want;  // -1, or the collected byte count
    } cases[] = {
        {"end of dump first", {done}, 0},
        {"routes then end of dump", {cat({r1, r2}), done}, (int)(r1.size() + r2.size())},
        {"end of dump inside the last chunk", {r1, cat({r2, done})}, (int)(r1.size() + r2.size())},
        {"chunk without the multipart flag ends the read", {single}, (int)single.size()},
        {"error reply", {control_msg(NLMSG_ERROR, -1)}, -1},
        {"error after routes in one chunk", {cat({r1, control_msg(NLMSG_ERROR, -1)})}, -1},
        {"chunk shorter than a header", {Bytes(10, 0)}, -1},
        {"empty chunk", {Bytes()}, -1},
        {"header length beyond the chunk", {bad_len}, -1},
        {"two chunks of 4 KiB and the end of dump fit", {big, big, done}, (int)(2 * big.size())},
        {"three chunks of 4 KiB overflow", {big, big, big, done}, -1},
        {"a chunk larger than the buffer", {cat({full, r2}), done}, -1},
        {"end of dump in the last bytes", {full, done}, (int)full.size()},
        {"no room left for the end of dump", {overfull, done}, -1},
    };
    for (const Case& c : cases) {
        ReadResult r = read_chunks(c.chunks);
        EXPECT_EQ(r.count, c.want) << c.name;
        // The collected bytes must be the chunks' leading bytes in order, which also shows the
        // end-of-dump message is left out.
        if (c.want > 0) {
            Bytes all;
            for (const Bytes& ch : c.chunks) all = cat({all, ch});
            EXPECT_EQ(r.collected, Bytes(all.begin(), all.begin() + c.want)) << c.name;
        }
    }
}

// Both defaults are tried, so a missing file must overwrite the stale texts even with the empty
// default.
TEST(Nameservers, MissingFileKeepsDefaults) {
    for (const char* def : {"", "0.0.0.0"}) {
        std::string ns1 = "stale", ns2 = "stale";
        EXPECT_EQ(read_nameservers_file("/nonexistent/resolv.conf", def, ns1, ns2), -1);
        EXPECT_EQ(ns1, def);
        EXPECT_EQ(ns2, def);
    }
}
