// The reader of compiled terminal descriptions, against the terminal
// library itself (loaded here with dlopen, never linked into the tool) on
// every description this machine has, against tput for the common
// terminals, and on descriptions made up to be broken.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "terminfo.h"

namespace {

namespace posix = plat::posix;

const size_t none = static_cast<size_t>(-1);
const std::string ansi = "\033[H\033[2J";
const char *const system_dirs[] = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};

// The terminal library, as the tool used it before it had a reader of its
// own.
struct library {
    void *so = nullptr;
    int (*setupterm)(const char *, int, int *);
    void *(*set_curterm)(void *);
    int (*del_curterm)(void *);
    char *(*tigetstr)(const char *);
    int (*tigetnum)(const char *);
    char *(*tiparm)(const char *, ...);
    int (*tputs)(const char *, int, int (*)(int));

    template <typename F> void sym(F *f, const char *name)
    {
        *f = reinterpret_cast<F>(dlsym(so, name));
        if (!*f)
            ADD_FAILURE() << "libtinfo has no " << name;
    }

    bool open()
    {
        so = dlopen("libtinfo.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!so)
            return false;
        sym(&setupterm, "setupterm");
        sym(&set_curterm, "set_curterm");
        sym(&del_curterm, "del_curterm");
        sym(&tigetstr, "tigetstr");
        sym(&tigetnum, "tigetnum");
        sym(&tiparm, "tiparm");
        sym(&tputs, "tputs");
        return true;
    }
};

library &lib()
{
    static library l;
    static bool tried = false;
    if (!tried) {
        tried = true;
        // Debian's package libtinfo6, which the shell itself needs.
        if (!l.open())
            ADD_FAILURE() << "cannot load libtinfo.so.6: " << dlerror();
    }
    return l;
}

std::string collected;
int collect(int c)
{
    collected += static_cast<char>(c);
    return c;
}

bool valid(const char *s) { return s && s != reinterpret_cast<char *>(-1); }

// What the library's tputs sends for s where it knows no line speed.
std::string lib_put(const char *s)
{
    collected.clear();
    lib().tputs(s, 1, collect);
    return collected;
}

std::string put(const char *s)
{
    char out[4096];
    size_t n = posix::tinfo_put(s, out, sizeof out);
    return n == none ? "<none>" : std::string(out, n);
}

std::string param(const char *s, long p1)
{
    char out[4096];
    size_t n = posix::tinfo_param(s, p1, out, sizeof out);
    return n == none ? "<none>" : std::string(out, n);
}

std::string clear(const char *term, const posix::tinfo_env &env)
{
    char out[256];
    size_t n = posix::clear_sequence(term, env, out, sizeof out);
    return std::string(out, n);
}

// Everything the backend takes from one description, as text to compare:
// the screen's clear and the progress line's capabilities.
struct taken {
    std::string clear, ed, sc, rc, cr, cuu1, cud1;
    long cols = -1;
    bool operator==(const taken &o) const
    {
        return clear == o.clear && ed == o.ed && sc == o.sc && rc == o.rc && cr == o.cr && cuu1 == o.cuu1 &&
               cud1 == o.cud1 && cols == o.cols;
    }
};

std::ostream &operator<<(std::ostream &os, const taken &t)
{
    auto q = [](const std::string &s) {
        std::string r;
        for (unsigned char c : s) {
            char b[8];
            snprintf(b, sizeof b, c < 0x20 || c >= 0x7f ? "\\x%02x" : "%c", c);
            r += b;
        }
        return r;
    };
    return os << "{clear " << q(t.clear) << ", ed " << q(t.ed) << ", sc " << q(t.sc) << ", rc " << q(t.rc)
              << ", cr " << q(t.cr) << ", cuu1 " << q(t.cuu1) << ", cud 1 " << q(t.cud1) << ", cols " << t.cols
              << "}";
}

const char *const absent = "<absent>";

// The old way: setupterm on a descriptor that is no terminal (so no line
// speed, and no padding sent), and the fallback it had when there was no
// description.
taken by_library(const std::string &name, int fd)
{
    library &l = lib();
    taken t;
    int err = 0;
    void *before = l.set_curterm(nullptr);
    if (l.setupterm(name.c_str(), fd, &err) != 0) {
        // A generic or printing terminal is read, and refused, but kept.
        void *refused = l.set_curterm(before);
        if (refused)
            l.del_curterm(refused);
        t.clear = name == "dumb" ? "" : ansi;
        t.ed = t.sc = t.rc = t.cr = t.cuu1 = t.cud1 = absent;
        return t;
    }
    auto str = [&](const char *cap) {
        char *s = l.tigetstr(cap);
        return valid(s) ? lib_put(s) : absent;
    };
    char *clr = l.tigetstr("clear");
    t.clear = valid(clr) ? lib_put(clr) : "";
    t.ed = str("ed");
    t.sc = str("sc");
    t.rc = str("rc");
    t.cr = str("cr");
    t.cuu1 = str("cuu1");
    char *cud = l.tigetstr("cud");
    t.cud1 = valid(cud) ? lib_put(l.tiparm(cud, 1)) : absent;
    t.cols = l.tigetnum("cols");
    // The library sets cols to the window's width when it can ask, else to
    // COLUMNS: the test has neither.
    l.del_curterm(l.set_curterm(before));
    return t;
}

taken by_reader(const std::string &name, const posix::tinfo_env &env)
{
    taken t;
    t.clear = clear(name.c_str(), env);
    static unsigned char buf[posix::tinfo_max];
    posix::tinfo d;
    if (!posix::tinfo_load(name.c_str(), env, buf, &d)) {
        t.ed = t.sc = t.rc = t.cr = t.cuu1 = t.cud1 = absent;
        return t;
    }
    auto str = [&](size_t i) {
        const char *s = posix::tinfo_str(d, i);
        return s ? put(s) : absent;
    };
    t.ed = str(posix::tinfo_ed);
    t.sc = str(posix::tinfo_sc);
    t.rc = str(posix::tinfo_rc);
    t.cr = str(posix::tinfo_cr);
    t.cuu1 = str(posix::tinfo_cuu1);
    const char *cud = posix::tinfo_str(d, posix::tinfo_cud);
    t.cud1 = cud ? param(cud, 1) : absent;
    // Without a width of its own, the library's 80, which the progress line
    // also takes.
    long cols = posix::tinfo_num(d, posix::tinfo_cols);
    t.cols = cols > 0 ? cols : 80;
    return t;
}

// The environment of this process made plain for both readers: no
// description from anywhere but the system's directories.
class Terminfo : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/treeax-tinfo-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        home_ = tmpl;
        for (const char *v : {"TERMINFO", "TERMINFO_DIRS", "HOME", "COLUMNS", "LINES"}) {
            const char *old = getenv(v);
            if (old)
                saved_[v] = old;
            unsetenv(v);
        }
        setenv("HOME", home_.c_str(), 1);
        env_ = {nullptr, home_.c_str(), nullptr};
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        notty_ = p[1];
        close(p[0]);
    }
    void TearDown() override
    {
        close(notty_);
        for (const char *v : {"TERMINFO", "TERMINFO_DIRS", "HOME", "COLUMNS", "LINES"})
            unsetenv(v);
        for (auto &kv : saved_)
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        std::string rm = "rm -rf '" + home_ + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }

    std::string home_;
    posix::tinfo_env env_;
    int notty_ = -1;
    std::map<std::string, std::string> saved_;
};

// Every name any of the system's directories holds, with the magic number
// of the file the search finds first.
std::map<std::string, int> system_entries()
{
    std::map<std::string, int> names;
    for (const char *root : system_dirs) {
        DIR *d = opendir(root);
        if (!d)
            continue;
        std::vector<std::string> subs;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                subs.push_back(e->d_name);
        closedir(d);
        for (const std::string &sub : subs) {
            std::string dir = std::string(root) + "/" + sub;
            DIR *s = opendir(dir.c_str());
            if (!s)
                continue;
            while (struct dirent *e = readdir(s)) {
                if (e->d_name[0] == '.' || names.count(e->d_name))
                    continue;
                int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY);
                unsigned char m[2] = {0, 0};
                if (fd >= 0 && read(fd, m, 2) == 2)
                    names[e->d_name] = m[0] | m[1] << 8;
                if (fd >= 0)
                    close(fd);
            }
            closedir(s);
        }
    }
    return names;
}

TEST_F(Terminfo, EveryDescriptionOnThisMachineGivesWhatTheLibraryGave)
{
    std::map<std::string, int> names = system_entries();
    std::set<int> formats;
    size_t padded = 0;
    for (const auto &kv : names) {
        const std::string &name = kv.first;
        taken want = by_library(name, notty_);
        taken got = by_reader(name, env_);
        EXPECT_EQ(got, want) << name;
        if (want.ed != absent)
            formats.insert(kv.second);
        unsigned char buf[posix::tinfo_max];
        posix::tinfo d;
        if (posix::tinfo_load(name.c_str(), env_, buf, &d)) {
            const char *s = posix::tinfo_str(d, posix::tinfo_clear);
            padded += s && strstr(s, "$<");
        }
    }
    // The comparison met both formats and clears that carry padding.
    EXPECT_TRUE(formats.count(0432)) << "no description in the 16-bit format was compared";
    EXPECT_TRUE(formats.count(01036)) << "no description in the 32-bit format was compared";
    EXPECT_GT(padded, 0u) << "no clear with padding was compared";
}

// What tput sends as the clear capability (-x: without the clearing of the
// scrollback that the clear command adds).
std::string tput_clear(const std::string &name)
{
    std::string cmd = "tput -T '" + name + "' -x clear";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run tput";
        return "";
    }
    std::string out;
    char b[256];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        out.append(b, n);
    int st = pclose(p);
    // 127: no tput (Debian package ncurses-bin).
    EXPECT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 127) << "tput is not installed";
    return out;
}

TEST_F(Terminfo, CommonTerminalsClearAsTputDoes)
{
    // xterm-256color is written in the 32-bit format, xterm with
    // capabilities of its own after the standard ones.
    for (const char *name : {"xterm", "xterm-256color", "linux", "screen", "tmux", "vt100", "vt220", "ansi", "rxvt",
                             "dumb", "tmux-256color", "screen-256color"}) {
        SCOPED_TRACE(name);
        std::string want = tput_clear(name);
        EXPECT_EQ(clear(name, env_), want);
        if (strcmp(name, "dumb") != 0) {
            EXPECT_FALSE(want.empty());
        }
    }
}

TEST_F(Terminfo, NoNameOrADumbOneClearsNothingAndAnUnknownOneGetsAnsi)
{
    const std::string too_long(513, 'x');
    struct {
        const char *term;
        std::string want;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"dumb", ""},
        {"no-such-terminal-here", ansi},
        // Generic names and printing terminals: described, but the library
        // sets up no terminal from them.
        {"unknown", ansi},
        {"network", ansi},
        {"lpr", ansi},
        // Names that would leave the directories, or split a list of them.
        {"..", ansi},
        {".", ansi},
        {"../x/xterm", ansi},
        {"x:y", ansi},
        {too_long.c_str(), ansi},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.term ? c.term : "(unset)");
        EXPECT_EQ(clear(c.term, env_), c.want);
    }
}

// A description built byte by byte: the 16-bit or the 32-bit format, with
// the given flags, numbers and strings (nullptr: absent).
struct entry {
    int magic = 0432;
    std::string names = "treeax-test|made up";
    std::vector<unsigned char> bools;
    std::vector<long> nums;
    std::vector<const char *> strs;

    std::vector<unsigned char> bytes() const
    {
        std::vector<unsigned char> b;
        auto le16 = [&](int v) {
            b.push_back(static_cast<unsigned char>(v & 0xff));
            b.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
        };
        std::string table;
        std::vector<int> offs;
        for (const char *s : strs) {
            offs.push_back(s ? static_cast<int>(table.size()) : -1);
            if (s)
                table.append(s, strlen(s) + 1);
        }
        le16(magic);
        le16(static_cast<int>(names.size() + 1));
        le16(static_cast<int>(bools.size()));
        le16(static_cast<int>(nums.size()));
        le16(static_cast<int>(strs.size()));
        le16(static_cast<int>(table.size()));
        b.insert(b.end(), names.begin(), names.end());
        b.push_back(0);
        b.insert(b.end(), bools.begin(), bools.end());
        if (b.size() & 1)
            b.push_back(0);
        for (long n : nums) {
            le16(static_cast<int>(n & 0xffff));
            if (magic == 01036)
                le16(static_cast<int>((n >> 16) & 0xffff));
        }
        for (int o : offs)
            le16(o);
        b.insert(b.end(), table.begin(), table.end());
        return b;
    }
};

// One with a clear of its own, and the capabilities before it absent.
entry with_clear(const char *clr, int magic = 0432)
{
    entry e;
    e.magic = magic;
    e.bools = {0, 1};
    e.nums = {132, 8, 50};
    e.strs = {nullptr, "\a", "\r", nullptr, nullptr, clr};
    return e;
}

void set16(std::vector<unsigned char> &b, size_t at, int v)
{
    b[at] = static_cast<unsigned char>(v & 0xff);
    b[at + 1] = static_cast<unsigned char>((v >> 8) & 0xff);
}

bool parses(const std::vector<unsigned char> &b)
{
    posix::tinfo t;
    return posix::tinfo_parse(b.data(), b.size(), &t);
}

TEST(TerminfoParse, ReadsBothFormats)
{
    for (int magic : {0432, 01036}) {
        SCOPED_TRACE(magic);
        entry e = with_clear("\033[H\033[J", magic);
        e.nums = {132, -1, 100000 % (magic == 0432 ? 32768 : 1 << 30)};
        std::vector<unsigned char> b = e.bytes();
        posix::tinfo t;
        ASSERT_TRUE(posix::tinfo_parse(b.data(), b.size(), &t));
        EXPECT_FALSE(posix::tinfo_flag(t, 0));
        EXPECT_TRUE(posix::tinfo_flag(t, 1));
        EXPECT_FALSE(posix::tinfo_flag(t, 2)); // beyond those written
        EXPECT_EQ(posix::tinfo_num(t, 0), 132);
        EXPECT_EQ(posix::tinfo_num(t, 1), -1);
        EXPECT_EQ(posix::tinfo_num(t, 2), magic == 0432 ? 100000 % 32768 : 100000);
        EXPECT_EQ(posix::tinfo_num(t, 3), -1);
        EXPECT_EQ(posix::tinfo_str(t, 0), nullptr);
        EXPECT_STREQ(posix::tinfo_str(t, 2), "\r");
        EXPECT_STREQ(posix::tinfo_str(t, posix::tinfo_clear), "\033[H\033[J");
        EXPECT_EQ(posix::tinfo_str(t, 6), nullptr);
    }
}

TEST(TerminfoParse, RefusesWhatIsMalformed)
{
    const std::vector<unsigned char> good = with_clear("\033[H\033[J").bytes();
    ASSERT_TRUE(parses(good));
    // Header: magic, then the sizes of the names, flags, numbers, string
    // offsets and string table, 16 bits each.
    const size_t offs = good.size() - strlen("\a") - strlen("\r") - strlen("\033[H\033[J") - 3 - 6 * 2;
    struct {
        const char *what;
        size_t at;
        int value;
    } edits[] = {
        {"another magic", 0, 0433},
        {"a byte-swapped magic", 0, 0x1a01},
        {"no names", 2, 0},
        {"names past the end", 2, 30000},
        {"negative names", 2, -1},
        {"negative flags", 4, -1},
        {"negative numbers", 6, -2},
        {"negative strings", 8, -32768},
        {"negative table", 10, -1},
        {"flags past the end", 4, 32767},
        {"numbers past the end", 6, 32767},
        {"strings past the end", 8, 32767},
        {"table past the end", 10, 32767},
        {"a table one byte longer than the file", 10, 3 + 1 + 1 + 6 + 1},
        {"an offset past the table", offs + 2 * 5, 200},
        {"an offset at the table's end", offs + 2 * 5, 3 + 1 + 1 + 6},
        {"a negative offset other than absent or cancelled", offs + 2 * 5, -3},
        {"the most negative offset", offs + 2 * 5, -32768},
    };
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        std::vector<unsigned char> b = good;
        set16(b, e.at, e.value);
        EXPECT_FALSE(parses(b));
    }
    {
        SCOPED_TRACE("a string that does not end in the table");
        std::vector<unsigned char> b = good;
        b[b.size() - 1] = 'J';
        EXPECT_FALSE(parses(b));
    }
    {
        SCOPED_TRACE("names that do not end");
        std::vector<unsigned char> b = good;
        b[12 + strlen("treeax-test|made up")] = 'x';
        EXPECT_FALSE(parses(b));
    }
    {
        SCOPED_TRACE("cancelled is no string, and no fault");
        std::vector<unsigned char> b = good;
        set16(b, offs + 2 * 5, -2);
        posix::tinfo t;
        ASSERT_TRUE(posix::tinfo_parse(b.data(), b.size(), &t));
        EXPECT_EQ(posix::tinfo_str(t, posix::tinfo_clear), nullptr);
    }
    // Every cut short of the whole.
    posix::tinfo t;
    for (size_t n = 0; n < good.size(); n++)
        EXPECT_FALSE(posix::tinfo_parse(good.data(), n, &t)) << "cut at " << n;
}

TEST(TerminfoParse, HoldsEachFormatToItsSize)
{
    // What follows the standard part is not read, but counts to the size.
    for (int magic : {0432, 01036}) {
        size_t limit = magic == 0432 ? 4096 : posix::tinfo_max;
        std::vector<unsigned char> b = with_clear("\033[H\033[J", magic).bytes();
        b.resize(limit, 0);
        EXPECT_TRUE(parses(b)) << magic;
        b.push_back(0);
        EXPECT_FALSE(parses(b)) << magic;
    }
}

void write_file(const std::string &path, const std::vector<unsigned char> &b)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    EXPECT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    EXPECT_EQ(fclose(f), 0);
}

// A description on disk, under its first letter, or that letter in
// hexadecimal.
void write_entry(const std::string &db, const std::string &name, const std::vector<unsigned char> &b,
                 bool hex = false)
{
    char sub[8];
    snprintf(sub, sizeof sub, hex ? "%02x" : "%c", static_cast<unsigned char>(name[0]));
    std::string dir = db + "/" + sub;
    mkdir(db.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    write_file(dir + "/" + name, b);
}

std::vector<unsigned char> clearing(const char *clr) { return with_clear(clr).bytes(); }

TEST_F(Terminfo, TheSearchGoesAsTheLibrarysDoes)
{
    const std::string mine = home_ + "/mine", own = home_ + "/.terminfo", one = home_ + "/one",
                      two = home_ + "/two";
    const std::string dirs = one + "::" + two;
    posix::tinfo_env env = {mine.c_str(), home_.c_str(), dirs.c_str()};
    // Each place holds a description that clears in its own way; taking
    // them away one by one shows the order.
    write_entry(mine, "treeax-test", clearing("T"));
    write_entry(own, "treeax-test", clearing("H"));
    write_entry(one, "treeax-test", clearing("1"));
    write_entry(two, "treeax-test", clearing("2"), true);
    EXPECT_EQ(clear("treeax-test", env), "T");
    ASSERT_EQ(unlink((mine + "/t/treeax-test").c_str()), 0);
    EXPECT_EQ(clear("treeax-test", env), "H");
    ASSERT_EQ(unlink((own + "/t/treeax-test").c_str()), 0);
    EXPECT_EQ(clear("treeax-test", env), "1");
    ASSERT_EQ(unlink((one + "/t/treeax-test").c_str()), 0);
    // Found under the hexadecimal directory of its letter.
    EXPECT_EQ(clear("treeax-test", env), "2");
    ASSERT_EQ(unlink((two + "/74/treeax-test").c_str()), 0);
    EXPECT_EQ(clear("treeax-test", env), ansi);
    // The system's directories come last: one of their names, where the
    // caller's places do not have it, is theirs.
    EXPECT_EQ(clear("xterm", env), tput_clear("xterm"));
    write_entry(two, "xterm", clearing("mine"));
    EXPECT_EQ(clear("xterm", env), "mine");
}

TEST_F(Terminfo, WhatCannotBeReadIsPassedForTheNextPlace)
{
    const std::string first = home_ + "/first", second = home_ + "/second";
    const std::string dirs = first + ":" + second;
    posix::tinfo_env env = {nullptr, nullptr, dirs.c_str()};
    write_entry(second, "treeax-test", clearing("second"));
    mkdir(first.c_str(), 0755);
    mkdir((first + "/t").c_str(), 0755);
    const std::string at = first + "/t/treeax-test";

    std::vector<unsigned char> broken = clearing("first");
    broken.pop_back();
    std::vector<unsigned char> huge = with_clear("first", 01036).bytes();
    huge.resize(posix::tinfo_max + 1, 0);
    struct {
        const char *what;
        void (*make)(const std::string &, const std::vector<unsigned char> &);
        const std::vector<unsigned char> *bytes;
    } cases[] = {
        {"a truncated description", write_file, &broken},
        {"a file larger than any description", write_file, &huge},
        // Would never end, or would wait for a writer.
        {"a device", [](const std::string &p, const std::vector<unsigned char> &) { symlink("/dev/zero", p.c_str()); },
         nullptr},
        {"a FIFO", [](const std::string &p, const std::vector<unsigned char> &) { mkfifo(p.c_str(), 0644); }, nullptr},
        {"a directory", [](const std::string &p, const std::vector<unsigned char> &) { mkdir(p.c_str(), 0755); },
         nullptr},
        {"a dangling link",
         [](const std::string &p, const std::vector<unsigned char> &) { symlink("/nonexistent/x", p.c_str()); },
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make(at, c.bytes ? *c.bytes : std::vector<unsigned char>());
        struct stat st;
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_EQ(clear("treeax-test", env), "second");
        std::string rm = "rm -rf '" + at + "'";
        ASSERT_EQ(system(rm.c_str()), 0);
    }
}

TEST_F(Terminfo, MalformedDescriptionsFallBack)
{
    const std::string db = home_ + "/db";
    posix::tinfo_env env = {db.c_str(), nullptr, nullptr};
    std::vector<unsigned char> bad = clearing("never");
    set16(bad, 10, 32767);
    // A name no other place describes: as if there were no description.
    write_entry(db, "treeax-test", bad);
    EXPECT_EQ(clear("treeax-test", env), ansi);
    // One the system describes: the system's.
    write_entry(db, "xterm", bad);
    EXPECT_EQ(clear("xterm", env), tput_clear("xterm"));
    write_entry(db, "dumb", bad);
    EXPECT_EQ(clear("dumb", env), "");
}

TEST_F(Terminfo, GenericAndPrintingTerminalsCountAsUndescribed)
{
    const std::string db = home_ + "/db";
    posix::tinfo_env env = {db.c_str(), nullptr, nullptr};
    for (size_t flag : {posix::tinfo_gn, posix::tinfo_hc}) {
        SCOPED_TRACE(flag);
        entry e = with_clear("described");
        e.bools.assign(flag + 1, 0);
        e.bools[flag] = 1;
        write_entry(db, "treeax-test", e.bytes());
        EXPECT_EQ(clear("treeax-test", env), ansi);
        e.bools[flag] = 0;
        write_entry(db, "treeax-test", e.bytes());
        EXPECT_EQ(clear("treeax-test", env), "described");
    }
}

TEST_F(Terminfo, AClearTooLongToSendWholeIsNotSentInPart)
{
    const std::string db = home_ + "/db";
    posix::tinfo_env env = {db.c_str(), nullptr, nullptr};
    // The screen's buffer holds 256 bytes; padding does not count.
    const std::string fits = std::string(250, 'x') + "$<500>\033[J", over = std::string(254, 'x') + "\033[J";
    write_entry(db, "treeax-test", clearing(fits.c_str()));
    EXPECT_EQ(clear("treeax-test", env), std::string(250, 'x') + "\033[J");
    write_entry(db, "treeax-test", clearing(over.c_str()));
    EXPECT_EQ(clear("treeax-test", env), "");
}

TEST_F(Terminfo, ANameNeverLeadsOutOfTheDirectories)
{
    // What the name would reach if it were put into a path as it is: the
    // first letter '.', so <db>/./<name>.
    const std::string db = home_ + "/db";
    mkdir(db.c_str(), 0755);
    write_entry(home_ + "/out", "evil", clearing("outside"));
    posix::tinfo_env env = {db.c_str(), nullptr, nullptr};
    ASSERT_EQ(access((db + "/./../out/e/evil").c_str(), R_OK), 0);
    EXPECT_EQ(clear("../out/e/evil", env), ansi);
    // <db>/./.. is a directory, which no description is either way.
    EXPECT_EQ(clear("..", env), ansi);
    struct {
        const char *name;
        bool ok;
    } names[] = {
        {"xterm", true},     {"..x", true},  {".x", true},   {"x..", true}, {"", false},   {".", false},
        {"..", false},       {"a/b", false}, {"/x", false},  {"x/", false}, {"a:b", false}, {"../x", false},
    };
    for (const auto &n : names)
        EXPECT_EQ(posix::tinfo_name_ok(n.name), n.ok) << n.name;
    EXPECT_TRUE(posix::tinfo_name_ok(std::string(512, 'x').c_str()));
    EXPECT_FALSE(posix::tinfo_name_ok(std::string(513, 'x').c_str()));
}

// Padding, and what only looks like it, as the library's tputs sends it
// where it knows no line speed.
TEST_F(Terminfo, PaddingIsDroppedAsTheLibraryDropsIt)
{
    library &l = lib();
    int err;
    ASSERT_EQ(l.setupterm("xterm", notty_, &err), 0);
    const char *cases[] = {
        "\033[H\033[2J$<50>", "x$<5/>y", "x$<5*>y", "x$<5*/>y", "x$<.5>y", "x$<5.25*/>y", "x$<1.>y", "$<x>", "$<5",
        "$5",                 "a$",      "$$<1>",   "a$<5x>b",  "$<>",     "$<*>",        "$<<5>>",   "$<5>$<6>", "",
        "$<5>",               "%p1%d",   "$<5/*>z", "a$<$<2>>b",
    };
    for (const char *s : cases)
        EXPECT_EQ(put(s), lib_put(s)) << s;
    l.del_curterm(l.set_curterm(nullptr));
    char small[4];
    EXPECT_EQ(posix::tinfo_put("12345", small, sizeof small), none);
    EXPECT_EQ(posix::tinfo_put("1234$<5>", small, sizeof small), 4u);
}

TEST_F(Terminfo, ParametersAsTheLibraryTakesThem)
{
    library &l = lib();
    int err;
    ASSERT_EQ(l.setupterm("xterm", notty_, &err), 0);
    const char *cases[] = {
        "\033[%p1%dB", "%p1%c", "%i%p1%d", "%p1%{10}%+%d", "%p1%{3}%-%d", "%p1%{7}%*%d", "%{7}%p1%/%d",
        "%{7}%p1%m%d", "%p1%03d", "%p1%:-4d|", "%p1%:+d", "%p1%#x", "%p1%X", "%p1%o", "%p1% d", "%p1%2.1d",
        "%%%p1%d", "%p1%'0'%+%c", "%p1%d$<5>", "%p2%d%p1%d", "%p1%:#x", "%p1%: d", "%p1%:-+d", "%d%p1%d",
        "%p1%p1%+%d", "plain", "%p1%{256}%+%c.", "%{7}%p1%{4}%+%/%d", "%{7}%p1%{4}%+%m%d", "%{0}%p1%-%{3}%m%d",
        // Logic, conditions and variables.
        "%p1%!%d", "%p1%~%d", "%p1%{3}%&%d", "%p1%{3}%|%d", "%p1%{3}%^%d", "%p1%{1}%A%d", "%p1%{0}%O%d",
        "%p1%{2}%<%d", "%p1%{2}%>%d", "%p1%{1}%=%d", "%?%p1%t1%e0%;", "%?%p1%{5}%>%tbig%esmall%;",
        "%?%p1%{0}%=%tzero%e%p1%{1}%=%tone%eother%;", "%?%p1%t%?%p1%{1}%=%tA%eB%;%eC%;.",
        "%?%p1%!%t%?%p1%tA%eB%;x%eC%;.", "%p1%Pa%ga%ga%+%d", "%p1%PZ%gZ%gZ%*%d", "%?%p1%t", "%?%p1%tyes%e",
        "%p1%e%;x", "%p1%t", "%p1%{2147483647}%+%d", "%p1%{2147483647}%{2147483647}%*%+%d",
    };
    for (long p1 : {0L, 1L, 37L, -5L})
        for (const char *s : cases)
            EXPECT_EQ(param(s, p1), lib_put(l.tiparm(s, static_cast<int>(p1), 0, 0, 0, 0, 0, 0, 0, 0)))
                << s << " with " << p1;
    l.del_curterm(l.set_curterm(nullptr));
    // What moving the cursor never needs is refused, not guessed at.
    std::string deep = "%p1";
    for (int i = 0; i < 20; i++)
        deep += "%{1}";
    for (const char *s : {"\033[%dB", "%p1%s", "%p1%l%d", "%p1%123d", "%p0%d", "%p1%d%p", "%p1%d%", "%p1%{12",
                          "%p1%'", "%p1%'x", "%p1%:", "%p1%P1", "%p1%g", deep.c_str()})
        EXPECT_EQ(param(s, 1), "<none>") << s;
    char small[4];
    EXPECT_EQ(posix::tinfo_param("\033[%p1%dB", 100, small, sizeof small), none);
}

} // namespace
