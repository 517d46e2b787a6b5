// Finding the credentials for a host in netrc text.
#include "netrc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One case of netrc_find: the netrc text, the host asked for, and what the call should return and
// leave in the login and password buffers.
struct row {
    const char *name;
    std::string text;
    const char *host;
    // Expected return: 1 when the chosen entry gives both a login and a password, 0 when no entry
    // does, and -1 when the chosen entry's login or password does not fit in NETRC_FIELD bytes
    // with its terminator.
    int found;
    // Expected buffer contents after the call; these are empty for every row whose result is 0 or
    // -1, so a miss must clear the buffers too.
    std::string login;
    std::string password;
};

// Table-driven: each row is one netrc text and host, and every failed check names its row.
TEST(Netrc, FindsTheEntryForTheHost)
{
    // NETRC_FIELD characters is one more than a field buffer can hold with its NUL, so it is too
    // long; its substr(1) is the longest value that still fits, as the "longest password" row
    // checks.
    const std::string long_value(NETRC_FIELD, 'p');
    // The rows fix how the entry is chosen. A machine whose name matches, ignoring case, wins
    // wherever defaults stand, and the first of several matches wins. A default serves only a host
    // with no machine entry. A matching machine entry that lacks a field, or has a CR or LF inside
    // a quoted value, gives 0 rather than falling back to the default.
    const row rows[] = {
        {"one line", "machine news.example.com login joe password pw", "news.example.com", 1, "joe", "pw"},
        {"name without regard to case", "machine NEWS.Example.COM login joe password pw",
         "news.example.com", 1, "joe", "pw"},
        {"entries over lines, any white space",
         "machine a.example\n\tlogin a\r\n password pa\n\nmachine b.example\n login b\n password pb\n",
         "b.example", 1, "b", "pb"},
        {"password before login", "machine h password pw login joe", "h", 1, "joe", "pw"},
        {"first match wins", "machine h login one password p1 machine h login two password p2", "h", 1,
         "one", "p1"},
        {"default when no machine matched",
         "machine other login x password y\ndefault login d password pd\n", "h", 1, "d", "pd"},
        {"machine after default still wins",
         "default login d password pd\nmachine h login joe password pw\n", "h", 1, "joe", "pw"},
        {"machine between defaults wins",
         "default login d password pd\nmachine h login joe password pw\ndefault login e password pe\n",
         "h", 1, "joe", "pw"},
        {"default before other machines serves an unknown host",
         "default login d password pd\nmachine other login x password y\n", "h", 1, "d", "pd"},
        {"first of two defaults", "default login d password pd\ndefault login e password pe\n", "h", 1,
         "d", "pd"},
        {"default's values are not taken for the machine",
         "default login d password pd\nmachine h login joe\n", "h", 0, "", ""},
        {"unusable machine entry does not fall back to default",
         "default login d password pd\nmachine h login joe password \"a\nb\"\n", "h", 0, "", ""},
        {"a default's fields end at the next entry",
         "machine other login x password y\ndefault login d\nmachine h2 password p2\n", "h", 0, "", ""},
        {"quoted and escaped tokens", "machine h login \"joe smith\" password \"a\\\"b c\"", "h", 1,
         "joe smith", "a\"b c"},
        {"backslash outside quotes", "machine h login joe password a\\ b", "h", 1, "joe", "a b"},
        {"account skipped", "machine h account acc login joe password pw", "h", 1, "joe", "pw"},
        {"macro body skipped",
         "macdef init\nmachine h login bad password bad\n\nmachine h login joe password pw\n", "h", 1,
         "joe", "pw"},
        {"macro with CR LF lines",
         "macdef init\r\nmachine h login bad password bad\r\n\r\nmachine h login joe password pw\r\n", "h",
         1, "joe", "pw"},
        {"a keyword as another entry's value is just a value",
         "machine other login machine password h\nmachine h login joe password pw", "h", 1, "joe", "pw"},
        {"no entry", "machine other login x password y", "h", 0, "", ""},
        {"prefix of the name is no match", "machine news login x password y", "news.example.com", 0, "", ""},
        {"no password", "machine h login joe", "h", 0, "", ""},
        {"no login", "machine h password pw", "h", 0, "", ""},
        {"empty text", "", "h", 0, "", ""},
        {"machine without a name", "machine", "h", 0, "", ""},
        {"login without a value", "machine h password pw login", "h", 0, "", ""},
        {"password too long", "machine h login joe password " + long_value, "h", -1, "", ""},
        {"login too long", "machine h login " + long_value + " password pw", "h", -1, "", ""},
        {"default's password too long", "default login joe password " + long_value, "h", -1, "", ""},
        {"another entry's password too long is no matter",
         "machine other login x password " + long_value + "\nmachine h login joe password pw", "h", 1,
         "joe", "pw"},
        {"a commented-out old password is no entry",
         "# machine h login joe password old\nmachine h login joe password new\n", "h", 1, "joe", "new"},
        {"comment after blanks, in an entry, to the line end",
         "machine h login joe\n  \t# password old machine h\n password new\n", "h", 1, "joe", "new"},
        {"comment with CR LF lines and as the first and last line",
         "#first\r\nmachine h login joe password pw\r\n#last", "h", 1, "joe", "pw"},
        {"only comments", "# machine h login joe password pw\n#\n", "h", 0, "", ""},
        {"# inside a line is a value",
         "machine h login #joe password #pw # not a comment", "h", 1, "#joe", "#pw"},
        {"a quoted # is a value", "machine h login joe password\n\"#pw\"", "h", 1, "joe", "#pw"},
        {"longest password", "machine h login joe password " + long_value.substr(1), "h", 1, "joe",
         long_value.substr(1)},
        {"line end inside a quoted password", "machine h login joe password \"a\nQUIT\"", "h", 0, "", ""},
        {"CR inside a quoted login", "machine h login \"j\roe\" password pw", "h", 0, "", ""},
        {"unclosed quote ends the text", "machine h login joe password \"open", "h", 1, "joe", "open"},
        {"NUL inside a value ends it", std::string("machine h login j\0e password pw", 31), "h", 1, "j",
         "pw"},
    };
    for (const row &r : rows) {
        // Both buffers start non-empty, so a row expecting empty strings shows that netrc_find
        // cleared them instead of leaving them untouched.
        char login[NETRC_FIELD] = "x";
        char password[NETRC_FIELD] = "x";
        // The length is passed with the text, so the bytes after the NUL in the last row still
        // reach the parser, and its password pw is found even though the login stops at the NUL.
        EXPECT_EQ(netrc_find(r.text.data(), r.text.size(), r.host, login, password), r.found) << r.name;
        EXPECT_EQ(std::string(login), r.login) << r.name;
        EXPECT_EQ(std::string(password), r.password) << r.name;
    }
}

}  // namespace
