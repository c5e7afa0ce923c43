// The pure name handling of the driver: trimming, refusals, reduction.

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
