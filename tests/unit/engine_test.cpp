// The deletion engine under the remover, with many workers: the order of
// its deletions, where they land, stopping, and its descriptor budget.
// Every deletion the workers make passes through a recording hook.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "engine.h"
#include "posix.h"

namespace {

namespace engine = plat::posix::engine;
namespace posix = plat::posix;

struct op {
    ino_t dir;   // the directory the call was bound to, by its descriptor
    ino_t entry; // what the name led to just before the call
    std::string name;
    bool rmdir;
    bool ok;
    bool after_stop; // the call began once the engine was stopped
};

std::mutex mu;
std::vector<op> ops;
std::atomic<int> calls;
// Called with each deletion before it is made; may rearrange the tree.
void (*before)(int dirfd, const char *name, int flags, int nth);

int recording(int dirfd, const char *name, int flags)
{
    int nth = calls.fetch_add(1);
    op o;
    o.after_stop = posix::stopping();
    if (before)
        before(dirfd, name, flags, nth);
    struct stat d {}, e {};
    fstat(dirfd, &d);
    fstatat(dirfd, name, &e, AT_SYMLINK_NOFOLLOW);
    o.dir = d.st_ino;
    o.entry = e.st_ino;
    o.name = name;
    o.rmdir = (flags & AT_REMOVEDIR) != 0;
    int rc = ::unlinkat(dirfd, name, flags);
    o.ok = rc == 0;
    std::lock_guard<std::mutex> hold(mu);
    ops.push_back(o);
    return rc;
}

class Engine : public Scratch {
  protected:
    void SetUp() override
    {
        Scratch::SetUp();
        ops.clear();
        calls = 0;
        before = nullptr;
        engine::sys_unlinkat = recording;
        posix::want_workers = 6;
        posix::want_budget = 0;
    }
    void TearDown() override
    {
        engine::sys_unlinkat = ::unlinkat;
        posix::want_workers = 0;
        posix::want_budget = 0;
        before = nullptr;
        Scratch::TearDown();
    }

    // A tree whose every name is unique, so that a recorded call tells
    // which entry it was for: width directories per level, depth levels,
    // files in each. Returns each name's parent directory by inode.
    std::map<std::string, ino_t> build(const std::string &top, int width, int depth, int files)
    {
        std::map<std::string, ino_t> parent;
        int serial = 0;
        std::vector<std::string> level{top};
        mkdirs(top);
        for (int d = 0; d <= depth; d++) {
            std::vector<std::string> next;
            for (const auto &dir : level) {
                ino_t here = lst(dir).st_ino;
                for (int f = 0; f < files; f++) {
                    std::string name = "f" + std::to_string(serial++);
                    file(dir + "/" + name);
                    parent[name] = here;
                }
                if (d == depth)
                    continue;
                for (int k = 0; k < width; k++) {
                    std::string name = "d" + std::to_string(serial++);
                    mkdirs(dir + "/" + name);
                    parent[name] = here;
                    next.push_back(dir + "/" + name);
                }
            }
            level = next;
        }
        return parent;
    }

    // Located first, as the driver does, so that the walk may enter it.
    int remove(const char *top)
    {
        settle();
        plat::ffblk rec;
        plat::findfirst(top, &rec, 0xFF);
        plat::findclose(&rec);
        return plat::deep(treeax, top);
    }
};

// Every removal is made in the directory that held the name, and a
// directory goes only after every removal in it has been made.
TEST_F(Engine, ADirectoryGoesOnlyAfterEverythingBeneathIt)
{
    auto parent = build("t", 3, 4, 5);
    // Slow deletions keep many directories in flight at once.
    before = [](int, const char *, int, int nth) {
        if (nth % 7 == 0)
            usleep(200);
    };
    ASSERT_EQ(remove("t"), 0);
    EXPECT_FALSE(exists("t"));

    std::map<ino_t, size_t> removed_at; // directory inode -> its rmdir's place
    for (size_t i = 0; i < ops.size(); i++)
        if (ops[i].rmdir)
            removed_at[ops[i].entry] = i;
    std::set<std::string> seen;
    for (size_t i = 0; i < ops.size(); i++) {
        const op &o = ops[i];
        EXPECT_TRUE(o.ok) << o.name;
        ASSERT_TRUE(parent.count(o.name)) << o.name;
        EXPECT_EQ(o.dir, parent[o.name]) << o.name << " removed from the wrong directory";
        EXPECT_TRUE(seen.insert(o.name).second) << o.name << " removed twice";
        // The directory it was in is removed later, not before.
        if (removed_at.count(o.dir)) {
            EXPECT_LT(i, removed_at[o.dir]) << o.name;
        }
    }
    // The workers removed all but the target, which the walk removes itself.
    EXPECT_EQ(seen.size(), parent.size());
}

// A directory the walk has entered is swapped for a lookalike while its
// deletions are under way: they go on in the directory that was entered,
// which now lies elsewhere (until the walk, stepping out, finds itself
// elsewhere and stops everything), and the lookalike keeps all it holds.
TEST_F(Engine, WorkStaysWithTheDirectoryItWasBoundTo)
{
    mkdirs("t/a");
    for (int i = 0; i < 400; i++)
        file("t/a/f" + std::to_string(i));
    static ino_t a;
    static std::string base;
    static std::atomic<bool> swapped;
    a = lst("t/a").st_ino;
    base = dir_;
    swapped = false;
    before = [](int dirfd, const char *, int, int) {
        struct stat st;
        if (fstat(dirfd, &st) == 0 && st.st_ino == a && !swapped.exchange(true)) {
            ASSERT_EQ(rename((base + "/t/a").c_str(), (base + "/away").c_str()), 0);
            ASSERT_EQ(mkdir((base + "/t/a").c_str(), 0755), 0);
            for (int i = 0; i < 400; i++)
                close(open((base + "/t/a/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644));
        }
    };
    EXPECT_NE(remove("t"), 0); // the lookalike stays, and so does t
    ASSERT_TRUE(swapped);
    for (int i = 0; i < 400; i++)
        EXPECT_TRUE(exists("t/a/f" + std::to_string(i))) << i;
    size_t in_a = 0;
    for (const op &o : ops) {
        if (o.name[0] == 'f') {
            EXPECT_EQ(o.dir, a) << o.name << " removed elsewhere";
            in_a += o.ok;
        }
    }
    EXPECT_GT(in_a, 0u); // the swap came with the first of them
}

// Once stopped, no queued deletion begins; each worker ends at most the
// one in hand.
TEST_F(Engine, NothingRunsAfterStop)
{
    build("t", 4, 3, 8);
    before = [](int, const char *, int, int nth) {
        if (nth == 40)
            posix::poison();
    };
    EXPECT_NE(remove("t"), 0);
    EXPECT_TRUE(exists("t"));
    int late = 0;
    for (const op &o : ops)
        late += o.after_stop;
    EXPECT_LE(late, posix::want_workers);
    EXPECT_LT(ops.size(), size_t(40 + posix::want_workers + 1));
}

// A budget of a few descriptors holds for a tree far deeper and wider than
// it: the walk waits for work rather than hold more.
TEST_F(Engine, ABudgetOfFourDescriptorsHolds)
{
    posix::want_budget = 4;
    build("t", 2, 5, 3);
    // And a chain deeper than the budget, with files at every level.
    std::string chain = "t/c";
    for (int i = 0; i < 60; i++, chain += "/c") {
        mkdirs(chain);
        file(chain + "/x");
    }
    before = [](int, const char *, int, int nth) {
        if (nth % 5 == 0)
            usleep(100);
    };
    ASSERT_EQ(remove("t"), 0);
    EXPECT_FALSE(exists("t"));
    // The walk itself may hold two beyond the budget: where it stands and
    // the parent it is stepping back into.
    EXPECT_LE(engine::counts().peak_fds, 4 + 2);
}

// With workers and with none, as one CPU runs it: the same walk.
class EngineEveryWay : public Engine, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override
    {
        Engine::SetUp();
        posix::want_workers = GetParam();
    }
};

INSTANTIATE_TEST_SUITE_P(Engine, EngineEveryWay, ::testing::Values(6, -1),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param > 0 ? "Six" : "None"; });

std::string scratch;

// The confirmed target is swapped for a stand-in while its contents go:
// the stand-in, never confirmed, stays, and the run does not say the
// target is gone.
TEST_P(EngineEveryWay, ASwappedTargetIsNeverReportedGone)
{
    build("t", 2, 2, 20);
    scratch = dir_;
    before = [](int, const char *, int, int nth) {
        if (nth == 5) {
            ASSERT_EQ(rename((scratch + "/t").c_str(), (scratch + "/t.old").c_str()), 0);
            ASSERT_EQ(mkdir((scratch + "/t").c_str(), 0755), 0);
        }
    };
    EXPECT_NE(remove("t"), 0);
    EXPECT_TRUE(exists("t")) << "the stand-in was removed";
    EXPECT_TRUE(exists("t.old"));
}

// A directory moved out of the tree while its deletions are under way: the
// move is noticed before the next batch in it, the run stops, and at most
// one batch of it goes after the move.
TEST_P(EngineEveryWay, ADirectoryMovedOutStopsTheRemovalWithinABatch)
{
    const int files = 1000;
    mkdirs("t/a");
    mkdirs("away");
    for (int i = 0; i < files; i++)
        file("t/a/f" + std::to_string(i));
    static ino_t a;
    static std::atomic<int> in_a;
    a = lst("t/a").st_ino;
    scratch = dir_;
    in_a = 0;
    before = [](int dirfd, const char *, int, int) {
        struct stat st;
        if (fstat(dirfd, &st) == 0 && st.st_ino == a && ++in_a == 10) {
            ASSERT_EQ(rename((scratch + "/t/a").c_str(), (scratch + "/away/a").c_str()), 0);
        }
    };
    EXPECT_NE(remove("t"), 0);
    ASSERT_GE(in_a, 10);
    int left = 0;
    for (int i = 0; i < files; i++)
        left += exists("away/a/f" + std::to_string(i));
    EXPECT_GE(left, files - 10 - int(engine::batch));
    EXPECT_TRUE(exists("t"));
}

TEST(Policy, ACgroupQuotaCountsAsWholeCPUs)
{
    const struct {
        const char *cpumax;
        int cpus;
    } cases[] = {
        {"max 100000\n", 0}, {"100000 100000\n", 1}, {"150000 100000\n", 2}, {"50000 100000", 1},
        {"400000 100000", 4}, {"", 0},                 {"garbage", 0},           {"-1 100000", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(posix::quota_cpus(c.cpumax), c.cpus) << c.cpumax;
}

} // namespace
