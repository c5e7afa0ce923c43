// The recursive remover called directly, on small real trees.

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "fixture.h"
#include "stack.h"

namespace {

class Remover : public Scratch {};

std::string cwd()
{
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

// The backend enters only a directory a find verb handed out, so the name
// is located first, as the driver does before it calls the remover.
int removes(const char *name)
{
    plat::ffblk rec;
    plat::findfirst(name, &rec, 0xFF);
    plat::findclose(&rec);
    return treeax(name);
}

TEST_F(Remover, RemovesEverythingBottomUpAndReturnsWhereItStarted)
{
    mkdirs("t/a/b/c");
    file("t/ro", 0444);
    file("t/.hidden");
    file("t/a/b/c/deep", 0400);
    mkdirs("t/a/locked", 0);
    file("t/a/b/f");
    mkdirs("t/empty");
    EXPECT_EQ(removes("t"), 0);
    EXPECT_FALSE(exists("t"));
    EXPECT_EQ(cwd(), dir_);
}

TEST_F(Remover, EmptyDirectory)
{
    mkdirs("e");
    EXPECT_EQ(removes("e"), 0);
    EXPECT_FALSE(exists("e"));
}

TEST_F(Remover, ADirectoryThatCannotBeEnteredIsLeftAsItIs)
{
    file("plain");
    EXPECT_NE(removes("plain"), 0);
    EXPECT_NE(removes("missing"), 0);
    mkdirs("real");
    ASSERT_EQ(symlink("real", "link"), 0);
    EXPECT_NE(removes("link"), 0);
    EXPECT_TRUE(exists("plain"));
    EXPECT_TRUE(exists("real"));
    EXPECT_TRUE(exists("link"));
    EXPECT_EQ(cwd(), dir_);
}

TEST_F(Remover, LinksInsideAreRemovedNotFollowed)
{
    mkdirs("outside/sub");
    file("outside/sub/keep");
    file("outside/keep");
    mkdirs("t");
    ASSERT_EQ(symlink(path("outside").c_str(), path("t/ldir").c_str()), 0);
    ASSERT_EQ(symlink(path("outside/keep").c_str(), path("t/lfile").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("t/dangling").c_str()), 0);
    EXPECT_EQ(removes("t"), 0);
    EXPECT_FALSE(exists("t"));
    EXPECT_TRUE(exists("outside/keep"));
    EXPECT_TRUE(exists("outside/sub/keep"));
}

TEST_F(Remover, ReportsFailureWhenSomethingInsideStays)
{
    mkdirs("t/a");
    file("t/a/stuck");
    file("t/gone");
    if (system(("chattr +i '" + path("t/a/stuck") + "' 2>/dev/null").c_str()) != 0) {
        // CI's machine is set up to have it: there the missing case fails.
        const char *ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0)
            FAIL() << "missing under CI: this file system cannot make a file immutable";
        GTEST_SKIP() << "this file system cannot make a file immutable";
    }
    int rc = removes("t");
    system(("chattr -i '" + path("t/a/stuck") + "'").c_str());
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(exists("t/a/stuck"));
    EXPECT_FALSE(exists("t/gone"));
    EXPECT_EQ(cwd(), dir_);
}

// The chain is deeper than the default stack could recurse with these
// frames, and deeper than the descriptor limit allows one descriptor a level.
void deep_chain(const std::string &dir)
{
    const int levels = 20000;
    if (::chdir(dir.c_str()) != 0)
        _exit(10);
    for (int i = 0; i < levels; i++)
        if (::mkdir("d", 0755) != 0 || ::chdir("d") != 0)
            _exit(11);
    if (::chdir(dir.c_str()) != 0)
        _exit(12);
    struct rlimit rl = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        _exit(13);
    static char saved[PATH_MAX];
    plat::getcwd(saved, sizeof saved);
    plat::ffblk rec;
    if (plat::findfirst("d", &rec, 0xFF) != 0 || plat::deep(treeax, "d") != 0)
        _exit(14);
    struct stat st;
    _exit(lstat("d", &st) == 0 ? 15 : 0);
}

TEST_F(Remover, DeepChainWithFewDescriptors)
{
    EXPECT_EQ(in_child(deep_chain, dir_), 0);
    EXPECT_FALSE(exists("d"));
}

// A chain deeper than the recursion's stack holds, on a stack shrunk for the
// test: the remover stops entering where the stack runs short, empties what
// it entered, leaves the rest whole and reports failure, without a crash.
TEST_F(Remover, ChainDeeperThanTheStackEndsAsAPartialRemoval)
{
    const int levels = 4000;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    for (int i = 0; i < levels; i++) {
        ASSERT_EQ(::mkdir("d", 0755), 0);
        ASSERT_EQ(::chdir("d"), 0);
        ASSERT_EQ(::close(::open("f", O_CREAT | O_WRONLY, 0644)), 0);
    }
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    settle();
    plat::ffblk rec;
    ASSERT_EQ(plat::findfirst("d", &rec, 0xFF), 0);
    plat::posix::stack_size_for_tests(plat::posix::stack_margin + (128 << 10));
    int rc = plat::deep(treeax, "d");
    plat::posix::stack_size_for_tests(0);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(cwd(), dir_);

    // Every level is still there; the files are gone down to where the
    // remover stopped, and all of them are there below it.
    int emptied = 0, kept = 0, depth = 0;
    ASSERT_EQ(::chdir("d"), 0);
    for (depth = 1; depth < levels; depth++) {
        if (access("f", F_OK) == 0)
            kept++;
        else if (kept == 0)
            emptied++;
        if (::chdir("d") != 0)
            break;
    }
    kept += access("f", F_OK) == 0;
    EXPECT_EQ(depth, levels);
    EXPECT_GT(emptied, 100);
    EXPECT_LT(emptied, levels - 100);
    EXPECT_EQ(emptied + kept, levels);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
}

TEST(Deep, RunsNothingWhenItsStackCannotBeHad)
{
    static int calls;
    auto count = [](const char *) { return ++calls, 0; };
    plat::posix::stack_size_for_tests(size_t(1) << 62);
    EXPECT_EQ(plat::deep(count, nullptr), -1);
    plat::posix::stack_size_for_tests(plat::posix::stack_margin / 2);
    EXPECT_EQ(plat::deep(count, nullptr), -1);
    plat::posix::stack_size_for_tests(0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(plat::deep(count, nullptr), 0);
    EXPECT_EQ(calls, 1);
}

} // namespace
