// Wildmats against names, and which wildmats are taken at all.
#include <gtest/gtest.h>

#include <string>

#include "wildmat.h"

namespace {

// One wildmat checked against one name; chosen says whether wildmat_match should take the name.
struct MatchCase {
    const char *wildmat;
    const char *name;
    bool chosen;
};

// The order of comma-separated patterns matters. For "*,!b.*,b.keep" on "b.keep", * matches, !b.*
// then drops it, and b.keep takes it back, so it is chosen. With "b.keep,*,!b.*", !b.* comes last
// and drops it. The long run of a's has no b, so no way of spreading the stars can match.
const MatchCase MATCH_CASES[] = {
    {"a.one", "a.one", true},
    {"a.one", "a.on", false},
    {"a.one", "a.one.two", false},
    {"a.*", "a.one", true},
    {"a.*", "a.", true},
    {"a.*", "a", false},
    {"a.*", "b.a.x", false},
    {"*", "anything.at.all", true},
    {"*.x", "b.x", true},
    {"*.x", "b.x.y", false},
    {"a*b*c", "aXXbYYc", true},
    {"a*b*c", "aXXbYYcb", false},
    {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    {"a.?", "a.b", true},
    {"a.?", "a.", false},
    {"a.?", "a.bc", false},
    {"?", "\xC3\xA9", true},           // one UTF-8 character
    {"a.[bc]x", "a.cx", true},
    {"a.[bc]x", "a.dx", false},
    {"a.[^bc]x", "a.dx", true},
    {"a.[^bc]x", "a.bx", false},
    {"[a-c].*", "b.one", true},
    {"[a-c].*", "d.one", false},
    {"[]x]", "]", true},
    {"[a-]", "-", true},
    {"[,]", ",", true},
    {"a\\*", "a*", true},
    {"a\\*", "ab", false},
    {"a,b", "b", true},
    {"a,b", "c", false},
    {"*,!b.*", "a.two", true},
    {"*,!b.*", "b.x", false},
    {"*,!b.*,b.keep", "b.keep", true},  // the last match decides
    {"b.keep,*,!b.*", "b.keep", false},
    {"!b.*", "a.one", false},           // an exclusion alone chooses nothing
    {"!b.*", "b.x", false},
    {"a.*,!a.t*", "a.one", true},
    {"a.*,!a.t*", "a.two", false},
};

TEST(Wildmat, MatchesAsTheLastMatchingPatternDecides)
{
    // Each failure prints its wildmat and name, so the failing table entry can be found.
    for (const MatchCase &c : MATCH_CASES)
        EXPECT_EQ(wildmat_match(c.wildmat, c.name), c.chosen) << c.wildmat << " on " << c.name;
}

TEST(Wildmat, TakesOnlyWhatAServerCanBeSent)
{
    // "!x" is valid even though, alone, it chooses nothing. In "a\\,b" the escaped comma does not
    // split patterns.
    const char *good[] = {"*", "a.*", "*,!b.*", "!x", "[]]", "a\\,b", "comp.lang.*", "\xC3\xA9.*"};
    for (const char *w : good)
        EXPECT_TRUE(wildmat_valid(w)) << w;
    // Empty patterns around commas, a bare "!", an unclosed bracket, a trailing backslash,
    // whitespace and control bytes are all refused.
    const char *bad[] = {"", ",", "a,", ",a", "a,,b", "!", "a,!", "[ab", "a\\", "a b", "a\tb",
                         "a\r\nQUIT", "a\x7f"};
    for (const char *w : bad)
        EXPECT_FALSE(wildmat_valid(w)) << w;
    // Exactly MAX_WILDMAT characters is accepted and one more is refused.
    std::string longest(MAX_WILDMAT, 'a');
    EXPECT_TRUE(wildmat_valid(longest.c_str()));
    EXPECT_FALSE(wildmat_valid((longest + "a").c_str()));
}

}  // namespace
