// The text helpers shared by the call steps.
#include "callrouter.h"

#include <gtest/gtest.h>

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
        std::vector<std::string> out = {"kept"};
        split(c.text, c.delims, out);
        std::vector<std::string> want = {"kept"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, want) << c.text;
    }
}
