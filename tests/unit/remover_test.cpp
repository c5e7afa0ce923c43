// The recursive remover called directly, on small real trees.

#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "fixture.h"

namespace {

class Remover : public Scratch {};

std::string cwd()
{
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? buf : "";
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
    EXPECT_EQ(treeax("t"), 0);
    EXPECT_FALSE(exists("t"));
    EXPECT_EQ(cwd(), dir_);
}

TEST_F(Remover, EmptyDirectory)
{
    mkdirs("e");
    EXPECT_EQ(treeax("e"), 0);
    EXPECT_FALSE(exists("e"));
}

TEST_F(Remover, ADirectoryThatCannotBeEnteredIsLeftAsItIs)
{
    file("plain");
    EXPECT_NE(treeax("plain"), 0);
    EXPECT_NE(treeax("missing"), 0);
    mkdirs("real");
    ASSERT_EQ(symlink("real", "link"), 0);
    EXPECT_NE(treeax("link"), 0);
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
    EXPECT_EQ(treeax("t"), 0);
    EXPECT_FALSE(exists("t"));
    EXPECT_TRUE(exists("outside/keep"));
    EXPECT_TRUE(exists("outside/sub/keep"));
}

TEST_F(Remover, ReportsFailureWhenSomethingInsideStays)
{
    mkdirs("t/a");
    file("t/a/stuck");
    file("t/gone");
    if (system(("chattr +i '" + path("t/a/stuck") + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system cannot make a file immutable";
    int rc = treeax("t");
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
    if (plat::deep(treeax, "d") != 0)
        _exit(14);
    struct stat st;
    _exit(lstat("d", &st) == 0 ? 15 : 0);
}

TEST_F(Remover, DeepChainWithFewDescriptors)
{
    EXPECT_EQ(in_child(deep_chain, dir_), 0);
    EXPECT_FALSE(exists("d"));
}

} // namespace
