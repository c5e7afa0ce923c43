// The POSIX backend of the platform verbs, on real directories.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "fixture.h"
#include "bracket.h"

namespace {

using plat::ffblk;

// Enumerations run only inside a directory entered, as the remover's do:
// these fixtures enter the scratch directory from its parent, by its own
// name, as the remover enters its target.
template <class Base> class Inside : public Base {
  public:
    void enter()
    {
        std::string parent = this->dir_.substr(0, this->dir_.rfind('/'));
        name_ = this->dir_.substr(this->dir_.rfind('/') + 1);
        ASSERT_EQ(::chdir(parent.c_str()), 0);
        this->settle();
        ffblk rec;
        ASSERT_EQ(plat::findfirst(name_.c_str(), &rec, 0xFF), 0);
        ASSERT_EQ(plat::chdir(name_.c_str()), 0);
        // The process itself stays where it was, the parent; the test's own
        // names are relative to the scratch directory.
        ASSERT_EQ(::chdir(this->dir_.c_str()), 0);
    }
    void leave()
    {
        EXPECT_EQ(plat::chdir(".."), 0);
        this->settle();
    }

    // Every entry an enumeration of the scratch directory delivers, by name.
    std::map<std::string, int> enumerate(int mask = 0xFF)
    {
        std::map<std::string, int> seen;
        enter();
        ffblk rec;
        for (int done = plat::findfirst("*.*", &rec, mask); !done; done = plat::findnext(&rec))
            seen[rec.ff_name] += 1, seen[rec.ff_name] += rec.ff_attrib << 8;
        leave();
        return seen;
    }

    bool exists_(const std::string &rel) const { return this->exists(rel); }

    std::string name_;
};

class Enumerate : public Inside<Scratch> {};
class EnumerateShm : public Inside<ShmScratch> {};

// Hands out name by enumerating the directory the walk stands in, which is
// then enumerated for the first and only time; false when it is not there.
bool handout_entry(const char *name, ffblk *rec)
{
    for (int done = plat::findfirst("*.*", rec, 0xFF); !done; done = plat::findnext(rec))
        if (strcmp(rec->ff_name, name) == 0)
            return true;
    return false;
}

// Deleting what was delivered, and running another enumeration in between,
// must neither skip nor repeat an entry.
template <class T> void delivers_each_once(T &fixture)
{
    const int n = 3000;
    for (int i = 0; i < n; i++)
        ::close(::open(("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
    ::mkdir("sub", 0755);
    ::close(::open("sub/inner", O_CREAT | O_WRONLY, 0644));

    std::multiset<std::string> seen;
    ffblk rec;
    fixture.enter();
    for (int done = plat::findfirst("*.*", &rec, 0xFF); !done; done = plat::findnext(&rec)) {
        seen.insert(rec.ff_name);
        if (strcmp(rec.ff_name, "sub") == 0) {
            ASSERT_EQ(plat::chdir("sub"), 0);
            ffblk inner;
            int count = 0;
            for (int d = plat::findfirst("*.*", &inner, 0xFF); !d; d = plat::findnext(&inner))
                count++;
            EXPECT_EQ(count, 3); // ".", "..", "inner"
            ASSERT_EQ(plat::chdir(".."), 0);
        } else if (!(rec.ff_attrib & plat::FA_DIREC)) {
            ASSERT_EQ(plat::unlink(rec.ff_name), 0) << rec.ff_name;
        }
    }
    EXPECT_EQ(seen.size(), size_t(n + 3));
    for (const auto &name : seen)
        EXPECT_EQ(seen.count(name), 1u) << name;
    EXPECT_EQ(seen.count("."), 1u);
    EXPECT_EQ(seen.count(".."), 1u);
    // A directory is enumerated once: its listing is what the removals
    // are marked in.
    EXPECT_NE(plat::findfirst("*.*", &rec, 0xFF), 0);
    fixture.leave();
    for (int i = 0; i < n; i++)
        EXPECT_FALSE(fixture.exists_("f" + std::to_string(i))) << i;
}

TEST_F(Enumerate, DeletingDeliveredEntriesDisturbsNothingOnDisk) { delivers_each_once(*this); }

TEST_F(EnumerateShm, DeletingDeliveredEntriesDisturbsNothingOnTmpfs) { delivers_each_once(*this); }

TEST_F(Enumerate, AttributesComeFromTheEntryItself)
{
    mkdirs("d");
    mkdirs("dro", 0555);
    mkdirs("dnox", 0600);
    mkdirs("dnone", 0);
    mkdirs(".hd");
    file("f");
    file(".hf");
    ASSERT_EQ(symlink("d", "ld"), 0);
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);

    const struct {
        const char *name;
        int attrib;
    } want[] = {
        {".", plat::FA_DIREC},  {"..", plat::FA_DIREC},
        {"d", plat::FA_DIREC},  {"dro", plat::FA_DIREC | plat::FA_RDONLY},
        {"dnox", plat::FA_DIREC | plat::FA_RDONLY},
        {"dnone", plat::FA_DIREC | plat::FA_RDONLY},
        {".hd", plat::FA_DIREC | plat::FA_HIDDEN},
        {"f", 0},               {".hf", plat::FA_HIDDEN},
        {"ld", 0},              {"dangling", 0},
    };
    auto seen = enumerate();
    EXPECT_EQ(seen.size(), sizeof want / sizeof want[0]);
    for (const auto &w : want)
        EXPECT_EQ(seen[w.name], 1 + (w.attrib << 8)) << w.name;
}

TEST_F(Enumerate, TheMaskHoldsBackHiddenAndDirectoryEntries)
{
    mkdirs("d");
    mkdirs(".hd");
    file("f");
    file(".hf");
    auto plain = enumerate(0);
    EXPECT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain.count("f"), 1u);
    auto hidden = enumerate(plat::FA_HIDDEN);
    EXPECT_EQ(hidden.size(), 2u);
    EXPECT_EQ(hidden.count(".hf"), 1u);
    auto dirs = enumerate(plat::FA_DIREC);
    EXPECT_EQ(dirs.size(), 4u); // ".", "..", "d", "f"
    EXPECT_EQ(dirs.count(".hd"), 0u);
}

TEST_F(Enumerate, LiteralLookupDoesNotFollowALink)
{
    mkdirs("d");
    file("ro", 0444);
    ASSERT_EQ(symlink("d", "ld"), 0);
    ffblk rec;
    ASSERT_EQ(plat::findfirst("d", &rec, 0xFF), 0);
    EXPECT_EQ(rec.ff_attrib, plat::FA_DIREC);
    EXPECT_STREQ(rec.ff_name, "d");
    const std::string ld = path("ld"); // the record's name points into it
    ASSERT_EQ(plat::findfirst(ld.c_str(), &rec, 0xFF), 0);
    EXPECT_EQ(rec.ff_attrib & plat::FA_DIREC, 0);
    EXPECT_STREQ(rec.ff_name, "ld");
    // A file's own mode is not what decides its removal here.
    ASSERT_EQ(plat::findfirst("ro", &rec, 0xFF), 0);
    EXPECT_EQ(rec.ff_attrib, 0);
    EXPECT_NE(plat::findfirst("missing", &rec, 0xFF), 0);
    EXPECT_EQ(plat::guard("ld", &rec), plat::G_LINK);
    ASSERT_EQ(plat::findfirst("/", &rec, 0xFF), 0);
    EXPECT_EQ(plat::guard("/", &rec), plat::G_ROOT);
}

class Verbs : public Scratch {};

// Hands name out as a find verb does, so that the verbs act on it.
void handout(const char *name)
{
    ffblk rec;
    plat::findfirst(name, &rec, 0xFF);
    plat::findclose(&rec);
}

TEST_F(Verbs, ChmodOpensUpOnlyTheDirectoryHandedOut)
{
    mkdirs("d", 0);
    mkdirs("dro", 0555);
    mkdirs("quiet", 0555);
    file("ro", 0444);
    mkdirs("target", 0555);
    ASSERT_EQ(symlink("target", "link"), 0);

    handout("d");
    EXPECT_EQ(plat::chmod("d", 0x180), 0);
    EXPECT_EQ(lst("d").st_mode & 07777, 0700u);
    handout("dro");
    EXPECT_EQ(plat::chmod("dro", 0x180), 0);
    EXPECT_EQ(lst("dro").st_mode & 07777, 0755u);

    // What must stay as it is: (name handed out, name changed, mode asked).
    const struct {
        const char *out, *name;
        int mode;
    } refused[] = {
        {"ro", "ro", 0x180},           // a file: a hard link elsewhere may share it
        {"link", "link", 0x180},       // never through a link
        {nullptr, "quiet", 0x180},     // never handed out
        {"dro", "quiet", 0x180},       // another name than the one handed out
        {"quiet", "quiet", 0x100},     // it only ever opens up
    };
    for (const auto &c : refused) {
        if (c.out)
            handout(c.out);
        else
            settle();
        EXPECT_NE(plat::chmod(c.name, c.mode), 0) << c.name;
    }
    EXPECT_EQ(lst("ro").st_mode & 07777, 0444u);
    EXPECT_EQ(lst("target").st_mode & 07777, 0555u);
    EXPECT_EQ(lst("quiet").st_mode & 07777, 0555u);

    // A directory put in the place of the one handed out is not opened up.
    handout("d");
    ASSERT_EQ(rename("d", "d.away"), 0);
    ASSERT_EQ(rename("quiet", "d"), 0);
    EXPECT_NE(plat::chmod("d", 0x180), 0);
    EXPECT_EQ(lst("d").st_mode & 07777, 0555u);
}

TEST_F(Verbs, UnlinkRemovesEveryKindOfEntryButADirectory)
{
    file("f");
    ASSERT_EQ(mkfifo("fifo", 0644), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, "sock");
    ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
    close(s);
    mkdirs("outside");
    file("outside/kept");
    ASSERT_EQ(symlink("outside", "ldir"), 0);
    ASSERT_EQ(symlink("outside/kept", "lfile"), 0);
    mkdirs("d");

    for (const char *name : {"f", "fifo", "sock", "ldir", "lfile"}) {
        EXPECT_EQ(plat::unlink(name), 0) << name;
        EXPECT_FALSE(exists(name)) << name;
    }
    EXPECT_TRUE(exists("outside/kept"));
    EXPECT_NE(plat::unlink("d"), 0);
    EXPECT_TRUE(exists("d"));
    EXPECT_EQ(plat::rmdir("d"), 0);
    EXPECT_FALSE(exists("d"));
}

TEST_F(Verbs, EnteringRefusesALinkAndADirectorySwappedInAfterDelivery)
{
    mkdirs("d/sub");
    mkdirs("other");
    ASSERT_EQ(symlink("d", "ld"), 0);
    EXPECT_NE(plat::chdir("ld"), 0);

    ffblk rec;
    ASSERT_EQ(plat::findfirst("d", &rec, 0xFF), 0);
    // Another directory takes the delivered one's name before it is entered.
    ASSERT_EQ(rename("d", "d.away"), 0);
    ASSERT_EQ(rename("other", "d"), 0);
    EXPECT_NE(plat::chdir("d"), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dir_);

    ASSERT_EQ(plat::findfirst("d.away", &rec, 0xFF), 0);
    ASSERT_EQ(plat::chdir("d.away"), 0);
    // Inside, a name is only what the directory's own enumeration hands out.
    EXPECT_NE(plat::findfirst("sub", &rec, 0xFF), 0);
    EXPECT_NE(plat::chdir("sub"), 0);
    ASSERT_TRUE(handout_entry("sub", &rec));
    ASSERT_EQ(plat::chdir("sub"), 0);
    ASSERT_EQ(plat::chdir(".."), 0);
    ASSERT_EQ(plat::chdir(".."), 0);
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dir_);
}

// Entering goes only by the name handed out last, and stepping out only
// undoes an entering: neither may rest on the caller's order of calls.
TEST_F(Verbs, EnteringAndSteppingOutRefuseWhatWasNotHandedOut)
{
    mkdirs("a/sub");
    mkdirs("b");
    file("a/f");
    const std::string full = path("a");
    const struct {
        const char *label;
        const char *out, *then; // handed out before, in this order
        const char *name;
    } refused[] = {
        {"never handed out", nullptr, nullptr, "a"},
        {"another name handed out", "b", nullptr, "a"},
        {"handed out, but another one after it", "a", "b", "a"},
        {"a file handed out after it", "a", "a/f", "a"},
        {"the same directory by another spelling", "a", nullptr, "./a"},
        {"the same directory by its full name", "a", nullptr, full.c_str()},
    };
    for (const auto &c : refused) {
        settle();
        for (const char *out : {c.out, c.then})
            if (out)
                handout(out);
        EXPECT_NE(plat::chdir(c.name), 0) << c.label;
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        EXPECT_EQ(std::string(cwd), dir_) << c.label;
    }

    // A name is handed out for one entering only.
    settle();
    handout("a");
    ASSERT_EQ(plat::chdir("a"), 0);
    ASSERT_EQ(plat::chdir(".."), 0);
    EXPECT_NE(plat::chdir("a"), 0);

    // With nothing entered there is no ".." to prove: refused, and nothing
    // is deleted after it.
    settle();
    EXPECT_NE(plat::chdir(".."), 0);
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dir_);
    EXPECT_NE(plat::unlink("a/f"), 0);
    EXPECT_TRUE(exists("a/f"));
    settle();
}

// Inside a directory that is then moved elsewhere, ".." leads elsewhere:
// stepping out must fail and stop every destructive verb from then on.
void moved_out(const std::string &dir)
{
    std::string tree = dir + "/tree", victim = dir + "/victim";
    handout(tree.c_str());
    if (plat::chdir(tree.c_str()) != 0)
        _exit(10);
    ffblk found;
    if (!handout_entry("sub", &found) || plat::chdir("sub") != 0)
        _exit(10);
    if (rename((tree + "/sub").c_str(), (victim + "/sub").c_str()) != 0)
        _exit(11);
    if (plat::chdir("..") == 0)
        _exit(12);
    if (plat::unlink("bait") == 0 || plat::rmdir("sub") == 0 || plat::chmod("bait", 0x180) == 0)
        _exit(13);
    ffblk rec;
    if (plat::findfirst("*.*", &rec, 0xFF) == 0)
        _exit(14);
    _exit(0);
}

TEST_F(Verbs, StepOutThatLandsElsewhereStopsEverything)
{
    mkdirs("tree/sub");
    mkdirs("victim");
    file("victim/bait");
    EXPECT_EQ(in_child(moved_out, dir_), 0);
    EXPECT_TRUE(exists("victim/bait"));
    EXPECT_TRUE(exists("victim/sub"));
}

TEST_F(Verbs, SavedDirectoryIsRestoredBeyondPathMaxButNotOnceRemoved)
{
    // A chain whose path exceeds PATH_MAX: getcwd cannot spell it.
    std::string comp(200, 'c');
    int depth = PATH_MAX / 200 + 4;
    for (int i = 0; i < depth; i++) {
        ASSERT_EQ(::mkdir(comp.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(comp.c_str()), 0);
    }
    struct stat deepst;
    ASSERT_EQ(stat(".", &deepst), 0);
    static char buf[PATH_MAX];
    plat::getcwd(buf, sizeof buf);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ASSERT_EQ(plat::chdir(buf), 0);
    struct stat now;
    ASSERT_EQ(stat(".", &now), 0);
    EXPECT_EQ(now.st_ino, deepst.st_ino);
    EXPECT_EQ(now.st_dev, deepst.st_dev);

    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    mkdirs("gone");
    ASSERT_EQ(::chdir("gone"), 0);
    plat::getcwd(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), dir_ + "/gone");
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ASSERT_EQ(::rmdir("gone"), 0);
    EXPECT_NE(plat::chdir(buf), 0);
}

TEST_F(Verbs, SameInsistsOnTheLocatedDirectory)
{
    mkdirs("a/zok");
    mkdirs("b/zok");
    ffblk rec;
    plat::dirmark m;
    ASSERT_EQ(plat::findfirst("a/zok", &rec, 0xFF), 0);
    ASSERT_EQ(plat::chdir("a/zok"), 0);
    ASSERT_EQ(plat::mark(&m), 0);
    ASSERT_EQ(plat::chdir(".."), 0);
    EXPECT_EQ(plat::same("zok", &rec, &m), 0);
    ASSERT_EQ(::chdir(path("b").c_str()), 0);
    settle();
    EXPECT_NE(plat::same("zok", &rec, &m), 0);
}

int depth_left;

int burn(const char *)
{
    volatile char frame[512];
    int mine = depth_left;
    frame[mine % 512] = 1;
    int below = --depth_left > 0 ? burn(nullptr) : 0;
    return below + frame[mine % 512] - 1; // the frame must outlive the call
}

TEST(Deep, GivesARecursionFarMoreStackThanTheDefault)
{
    // Over 100 MB of frames, a dozen times the default stack limit.
    depth_left = 200000;
    EXPECT_EQ(plat::deep(burn, nullptr), 0);
    EXPECT_EQ(depth_left, 0);
}

// The slots of this process's descriptor table, as the kernel reports them.
long fd_table_size()
{
    FILE *f = fopen("/proc/self/status", "re");
    if (!f)
        return -1;
    char line[256];
    long size = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "FDSize: %ld", &size) == 1)
            break;
    fclose(f);
    return size;
}

int report_table(const char *) { return static_cast<int>(fd_table_size()); }

TEST(Deep, TableHoldsTheBudgetBeforeTheRemoverRunsWithoutWorkers)
{
    // With no worker the walk still runs beside the caller's thread, so a
    // table it outgrows waits out a grace period per doubling. The child
    // asks for a budget beyond the table it inherited, whatever that is.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long before = fd_table_size();
        long budget = 2 * before;
        struct rlimit rl;
        if (before <= 0 || getrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(2);
        if (rl.rlim_cur < static_cast<rlim_t>(4 * before)) {
            rl.rlim_cur = static_cast<rlim_t>(4 * before);
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
                _exit(3);
        }
        plat::posix::want_workers = -1;
        plat::posix::want_budget = static_cast<int>(budget);
        long during = plat::deep(report_table, nullptr);
        _exit(during >= budget ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0); // 1: the table grew only as the walk went
}

} // namespace
