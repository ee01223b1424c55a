// The text helpers shared by the call steps.
#include <gtest/gtest.h>

#include "callrouter.h"

// Each case is checked twice, on the returned reference and on the string itself, because trim
// works in place. Bytes 1 to 32 go, 0x7f and bytes of 128 and above stay, and an embedded NUL ends
// the text, so "ab\0 cd" gives "ab".
TEST(Trim, RemovesControlBytesAndBlanksAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"  a b\t", "a b"},
        {"   ", ""},
        {"", ""},
        {"\x01x\x1f", "x"},
        {"\xc3\xbc ", "\xc3\xbc"},
        {"\x7f", "\x7f"},
        {std::string("ab\0 cd", 6), "ab"},
        {" Kitchen ", "Kitchen"},
        {"Living room", "Living room"},
    };
    for (auto c : cases) {
        std::string s = c.in;
        EXPECT_EQ(trim(s), c.out) << "[" << c.in << "]";
        EXPECT_EQ(s, c.out);
    }
}

TEST(Split, MaximalRunsWithoutEmptyPieces) {
    struct Case {
        std::string text;
        const char* delims;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"a,,b,", ",", {"a", "b"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"SIP/201-0000002a", "-", {"SIP/201", "0000002a"}},
        {"SIP/my-phone-0000002a", "-", {"SIP/my", "phone", "0000002a"}},
        {"Kitchen, Hall ,Concierge", ",", {"Kitchen", " Hall ", "Concierge"}},
        {"whole", "-", {"whole"}},
    };
    for (const auto& c : cases) {
        // The vector starts with "kept" to show that split appends to `out` and never clears it.
        std::vector<std::string> out = {"kept"};
        split(c.text, c.delims, out);
        std::vector<std::string> want = {"kept"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, want) << c.text;
    }
}

TEST(TimeStamp, FourteenDigitsAndCleanFailure) {
    struct tm t = {};
    // tm_year counts from 1900 and tm_mon from 0, so month 11 prints as 12, and the stamp reads
    // 2026, 12, 07, 09, 05, 03.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 3;
    char out[20];
    EXPECT_EQ(format_time_stamp(t, out, sizeof out), 0);
    EXPECT_STREQ(out, "20261207090503");

    // A text that does not fit is not cut to a misleading stamp.
    char small[14];
    // Fourteen bytes hold the 14 digits but not the closing NUL, so the call must return -1 and
    // leave "".
    EXPECT_EQ(format_time_stamp(t, small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

TEST(NextPriority, ReadLikeAtoiPlusOne) {
    // "2147483647" gives 2147483648, so the addition is done in long long. The 20-digit inputs
    // first saturate to INT_MAX and INT_MIN, which gives 2147483648 and -2147483647.
    const std::vector<std::pair<std::string, long long>> cases = {
        {"1", 2},
        {"", 1},
        {"abc", 1},
        {" +7x", 8},
        {"-3", -2},
        {"898", 899},
        {"999", 1000},
        {"2147483647", 2147483648LL},
        {"99999999999999999999", 2147483648LL},
        {"-99999999999999999999", -2147483647LL},
    };
    for (const auto& c : cases) EXPECT_EQ(next_priority(c.first), c.second) << "[" << c.first << "]";
}

// An answering channel gives the piece between the slash and the first
// dash; a transfer channel is taken only when it reads exactly
// TECH/peer-suffix.
TEST(ChannelPeer, PeerBetweenSlashAndFirstDash) {
    // "-SIP/5-1" still gives 5 because split drops the leading empty piece. For the same reason
    // "--SIP/201--0000002a--" counts as exactly two pieces under PEER_EXACT.
    const struct {
        const char* channel;
        PeerRule rule;
        const char* peer;
    } cases[] = {
        {"SIP/211-0000002a", PEER_FIRST_PIECES, "211"},
        {"SIP/my-phone-0000002a", PEER_FIRST_PIECES, "my"},
        {"SIP/211", PEER_FIRST_PIECES, "211"},
        {"SIP/a/b-1", PEER_FIRST_PIECES, "a"},
        {"", PEER_FIRST_PIECES, "<none>"},
        {"---", PEER_FIRST_PIECES, "<none>"},
        {"SIP-0001", PEER_FIRST_PIECES, "<none>"},
        {"/211-1", PEER_FIRST_PIECES, "<none>"},
        {"-SIP/5-1", PEER_FIRST_PIECES, "5"},
        {"SIP/201-0000002a", PEER_EXACT, "201"},
        {"PJSIP/tuer1-00000007", PEER_EXACT, "tuer1"},
        {"SIP/my-phone-0000002a", PEER_EXACT, "<none>"},
        {"SIP/201", PEER_EXACT, "<none>"},
        {"SIP/a/b-1", PEER_EXACT, "<none>"},
        {"201-0000002a", PEER_EXACT, "<none>"},
        {"--SIP/201--0000002a--", PEER_EXACT, "201"},
    };
    for (const auto& c : cases) {
        std::string peer = "<none>";
        int rc = channel_peer(c.channel, peer, c.rule);
        EXPECT_EQ(peer, c.peer) << c.channel << " rule " << c.rule;
        EXPECT_EQ(rc, std::string(c.peer) == "<none>" ? -1 : 0) << c.channel << " rule " << c.rule;
    }
}

TEST(PlainNumber, OnlyDigits) {
    for (const char* yes : {"0", "7", "123456789"}) EXPECT_TRUE(is_plain_number(yes)) << yes;
    // Signs, spaces, hex and exponent forms are all refused, so an id that holds anything besides
    // digits cannot enter an unquoted statement.
    for (const char* no : {"", " 7", "7 ", "-7", "+7", "7 or 1=1", "0x7", "7-0", "1e3"}) {
        EXPECT_FALSE(is_plain_number(no)) << no;
    }
}
