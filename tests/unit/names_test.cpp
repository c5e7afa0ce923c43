// The pure name handling of the driver: trimming, refusals, reduction, and
// the form in which messages show a name.

#include <gtest/gtest.h>

#include <string>

#include "treeax.h"

namespace {

std::string trimmed(const char *in)
{
    char buf[256];
    strcpy(buf, in);
    trim(buf);
    return buf;
}

std::string reduced(const char *in)
{
    char buf[256];
    strcpy(buf, in);
    reduce(buf);
    return buf;
}

std::string shown(const std::string &in)
{
    std::string out(shownsize(static_cast<int>(in.size())), '#');
    visible(&out[0], in.c_str());
    return out.c_str();
}

int refusal(const char *in)
{
    char buf[256];
    strcpy(buf, in);
    return refuse(buf);
}

TEST(Names, TrimDropsTrailingSeparatorsButKeepsTheRoot)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"zok", "zok"},     {"zok/", "zok"},   {"zok///", "zok"}, {"a/b/", "a/b"},
        {"/zok/", "/zok"},  {"/", "/"},        {"//", "/"},       {"", ""},
        {"./", "."},        {"a//b", "a//b"},  {"zok/./", "zok/."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trimmed(c.in), c.out) << "in: '" << c.in << "'";
}

TEST(Names, ReductionLeadsFromTheParentToTheTarget)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"/zok/grelb", "grelb"}, {"zok", "zok"},     {"../zok", "zok"},  {"./zok", "zok"},
        {"a//zok", "zok"},       {"///zok", "zok"},  {"a/b/c/d", "d"},   {"x/-rf", "-rf"},
        // The separator at position 0 is never looked at: an absolute name
        // of one component stays whole and still names the target.
        {"/zok", "/zok"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(reduced(c.in), c.out) << "in: '" << c.in << "'";
}

TEST(Names, RefusalsDecidedByTheTextAlone)
{
    const struct {
        const char *in;
        int why;
    } cases[] = {
        {".", WHY_DOT},        {"..", WHY_DOT},        {"zok/.", WHY_DOT},     {"zok/..", WHY_DOT},
        {"zok/./", WHY_DOT},   {"../..", WHY_DOT},     {"/..", WHY_DOT},       {"/.", WHY_DOT},
        {"/", WHY_ROOT},       {"//", WHY_ROOT},       {"///", WHY_ROOT},
        {"zok", WHY_OK},       {"./zok", WHY_OK},      {"../zok", WHY_OK},     {"a//zok", WHY_OK},
        {"/zok", WHY_OK},      {"zok/", WHY_OK},       {"...", WHY_OK},        {".zok", WHY_OK},
        // Ordinary characters on this system, not wildcards or separators.
        {"*.*", WHY_OK},       {"a?b", WHY_OK},        {"a\\b", WHY_OK},       {"c:", WHY_OK},
    };
    for (const auto &c : cases)
        EXPECT_EQ(refusal(c.in), c.why) << "in: '" << c.in << "'";
}

TEST(Names, RefuseLeavesTheTrimmedNameForTheLookup)
{
    char buf[64] = "zok//";
    EXPECT_EQ(refuse(buf), WHY_OK);
    EXPECT_STREQ(buf, "zok");
}

TEST(Names, ShownAsTypedOnlyWhenNothingInThemCanActOnTheTerminal)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        // Printable, UTF-8 included, byte for byte as typed.
        {"zok", "zok"},
        {"a b*?'\\\"$", "a b*?'\\\"$"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},             // U+00A0, the first after C1
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},     // U+10FFFF, the last there is
        {"x$'y", "x$'y"},
        // Looks like the quoted form itself, so it is quoted.
        {"$'x'", "$'$\\'x\\''"},
        // The escapes a shell's $'...' knows; the quote and the backslash
        // inside a quoted name.
        {"a\tb", "$'a\\tb'"},
        {"\a\b\t\n\v\f\r", "$'\\a\\b\\t\\n\\v\\f\\r'"},
        {"it's\\\x01", "$'it\\'s\\\\\\x01'"},
        // Every other control byte, DEL and C1 in hex.
        {"precious\x1b[8D\x1b[Kjunk", "$'precious\\x1b[8D\\x1b[Kjunk'"},
        {"\x1b]52;c;aGk=\x07", "$'\\x1b]52;c;aGk=\\a'"},
        {"\x01\x1f\x7f", "$'\\x01\\x1f\\x7f'"},
        {"\xc2\x9b" "2J", "$'\\xc2\\x9b2J'"},           // CSI as U+009B
        {"\xc2\x80\xc2\x9f", "$'\\xc2\\x80\\xc2\\x9f'"},
        // Bytes that are no UTF-8, one by one; the printable rest as typed.
        {"\xff\xfe", "$'\\xff\\xfe'"},
        {"\x9b" "2J", "$'\\x9b2J'"},                   // a bare C1 byte
        {"\xc0\xaf", "$'\\xc0\\xaf'"},                 // overlong /
        {"\xe0\x80\xaf", "$'\\xe0\\x80\\xaf'"},         // overlong, three bytes
        {"\xed\xa0\x80", "$'\\xed\\xa0\\x80'"},         // a surrogate
        {"\xf4\x90\x80\x80", "$'\\xf4\\x90\\x80\\x80'"}, // beyond U+10FFFF
        {"\xe2\x82", "$'\\xe2\\x82'"},                 // cut short by the end
        {"\xe2\x82z", "$'\\xe2\\x82z'"},               // cut short by a letter
        {"\xc3\xa9\xff", "$'\xc3\xa9\\xff'"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shown(c.in), c.out) << "in: '" << c.in << "'";
}

TEST(Names, TheWidestQuotedNameFillsItsRoomExactly)
{
    // Every byte at its widest, in the longest name the driver takes; one
    // byte past the room must stay untouched.
    const int n = plat::pathmax - 1;
    std::string name(n, '\x01');
    std::string out(shownsize(n) + 1, '#');
    visible(&out[0], name.c_str());
    EXPECT_EQ(out[shownsize(n)], '#');
    EXPECT_EQ(out[shownsize(n) - 1], 0);
    EXPECT_EQ(strlen(out.c_str()), size_t(shownsize(n) - 1));
    EXPECT_EQ(out.compare(0, 6, "$'\\x01"), 0);
    EXPECT_EQ(out.compare(shownsize(n) - 6, 5, "\\x01'"), 0);
}

TEST(Texts, UsageExamplesLineUpOnThisSystemsSeparator)
{
    const std::string one = message[1], two = message[2];
    EXPECT_EQ(one.find("/zok "), 17u);
    EXPECT_EQ(one.find("Deletes"), two.find("Deletes"));
    EXPECT_EQ(one.find("Deletes") - one.find("/zok"), 15u);
    EXPECT_EQ(one.find('\\'), std::string::npos);
    EXPECT_EQ(two.find('\\'), std::string::npos);
}

} // namespace
