/*
 * Gives each test a fresh directory under base() as its working directory, then steps back out and
 * deletes it. The helpers resolve names against dir_, so they still work after a test changes
 * directory. in_child needs no fixture and folds a child's end into one int.
 */
#include "fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

void Scratch::SetUp()
{
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    home_ = cwd;
    std::string templ = base() + "/treeax-unit-XXXXXX";
    ASSERT_NE(mkdtemp(&templ[0]), nullptr);
    dir_ = templ;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    settle();
}

void Scratch::TearDown()
{
    ASSERT_EQ(::chdir(home_.c_str()), 0);
    // Tests leave directories at modes such as 0, which rm may be unable to list; the status
    // checked is rm's alone.
    std::string cmd = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

void Scratch::settle()
{
    static char saved[PATH_MAX];
    plat::getcwd(saved, sizeof saved);
}

void Scratch::file(const std::string &rel, mode_t mode, const std::string &data)
{
    {
        std::ofstream f(path(rel), std::ios::binary);
        ASSERT_TRUE(f) << rel;
        f << data;
    }
    // Unlike a mode given at creation, this one is not cut by the umask.
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
}

void Scratch::mkdirs(const std::string &rel, mode_t mode)
{
    std::string sofar;
    size_t pos = 0;
    while (pos != std::string::npos) {
        // For a/zok this yields a, then a/zok once find returns npos.
        pos = rel.find('/', pos + 1);
        sofar = rel.substr(0, pos);
        if (::mkdir(path(sofar).c_str(), 0755) != 0) {
            ASSERT_EQ(errno, EEXIST) << sofar;
        }
    }
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
}

bool Scratch::exists(const std::string &rel) const
{
    struct stat st;
    return lstat(path(rel).c_str(), &st) == 0;
}

struct stat Scratch::lst(const std::string &rel) const
{
    struct stat st {};
    EXPECT_EQ(lstat(path(rel).c_str(), &st), 0) << rel;
    return st;
}

int in_child(void (*fn)(const std::string &), const std::string &arg)
{
    // Output still buffered would be copied into the child and could appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        fn(arg);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // Death by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
