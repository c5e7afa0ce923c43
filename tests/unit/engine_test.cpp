// The deletion engine under the remover, with many workers: the order of
// its deletions, where they land, stopping, and its descriptor budget.
// Every deletion the workers make passes through a recording hook.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "engine.h"
#include "engine_internal.h"
#include "progress.h"
#include "bracket.h"
#include "signals.h"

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

ino_t lstat_ino(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool exists_at(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

std::mutex mu;
std::vector<op> ops;
std::atomic<int> calls;
// Called with each deletion before it is made; may rearrange the tree.
void (*before)(int dirfd, const char *name, int flags, int nth);

// The engine's width switched between all its workers and one lane every
// few of the walk's passes through the engine, where the pace would switch
// it: every rule must hold across each switch. The first pass switches,
// so that a run stopped early (a directory moved out) switches too.
std::atomic<int> switch_every{0};
std::atomic<int> switches{0};
int passes = 0; // the walk's alone

bool every_few(bool solo)
{
    if (passes++ % switch_every != 0)
        return solo;
    switches++;
    return !solo;
}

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


// One large directory is not one worker's: its deletions overlap on
// several, each in the directory that holds the name.
TEST_F(Engine, ALargeDirectoryIsSharedBetweenWorkers)
{
    mkdirs("t");
    for (int i = 0; i < 600; i++)
        file("t/f" + std::to_string(i));
    static std::atomic<int> inflight, most;
    inflight = most = 0;
    before = [](int, const char *, int flags, int) {
        if (flags & AT_REMOVEDIR)
            return;
        int now = ++inflight;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);)
            ;
        usleep(300); // a deletion that takes a while, like a large file's
        --inflight;
    };
    ino_t t = lst("t").st_ino;
    ASSERT_EQ(remove("t"), 0);
    EXPECT_FALSE(exists("t"));
    for (const op &o : ops)
        EXPECT_TRUE(o.rmdir || o.dir == t) << o.name;
    EXPECT_GT(most.load(), 1) << "one worker at a time in one directory";
}

// One directory on many runners at once: deletions that take a while, as
// a large file's do, so that each runner added pays and the directory
// grows to every lane. The engine is kept at all its workers throughout:
// eight, or three, where the last step is to the lanes there are.
class ManyRunners : public Engine, public ::testing::WithParamInterface<int> {
  protected:
    static constexpr int files = 3000;
    static ino_t a;
    static std::string base;
    static std::atomic<int> inflight, most;
    static std::atomic<bool> moved;
    static std::atomic<int> after_move; // deletions in a begun after it moved
    void SetUp() override
    {
        Engine::SetUp();
        posix::want_workers = GetParam();
        engine::width_choice = [](bool) { return false; };
        mkdirs("t/a/s");
        for (int i = 0; i < files; i++)
            file("t/a/f" + std::to_string(i));
        for (int i = 0; i < 40; i++)
            file("t/a/s/g" + std::to_string(i));
        a = lst("t/a").st_ino;
        base = dir_;
        inflight = most = after_move = 0;
        moved = false;
    }
    void TearDown() override
    {
        engine::width_choice = nullptr;
        Engine::TearDown();
    }
    // Counts how many deletions in a run at once; move_at > 0 moves a out
    // of the tree once that many do.
    static void slow_in_a(int dirfd, int move_at)
    {
        struct stat st;
        if (fstat(dirfd, &st) != 0 || st.st_ino != a)
            return;
        if (moved)
            after_move++;
        int now = ++inflight;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);)
            ;
        if (move_at > 0 && now >= move_at && !moved.exchange(true)) {
            EXPECT_EQ(rename((base + "/t/a").c_str(), (base + "/away").c_str()), 0);
        }
        usleep(200);
        --inflight;
    }
};
ino_t ManyRunners::a;
std::string ManyRunners::base;
std::atomic<int> ManyRunners::inflight, ManyRunners::most, ManyRunners::after_move;
std::atomic<bool> ManyRunners::moved;

INSTANTIATE_TEST_SUITE_P(Engine, ManyRunners, ::testing::Values(8, 3));

int lanes() { return std::min(posix::want_workers, engine::lanes_max); }

// Every entry goes once, in the directory that holds it, and a directory
// only after everything in it, however many runners share it.
TEST_P(ManyRunners, EveryEntryGoesOnceAndEveryDirectoryLast)
{
    before = [](int dirfd, const char *, int, int) { slow_in_a(dirfd, 0); };
    ASSERT_EQ(remove("t"), 0);
    EXPECT_FALSE(exists("t"));
    EXPECT_GT(most.load(), lanes() / 2) << "the directory never grew wide";
    std::map<std::string, int> times;
    ino_t s = 0;
    size_t s_gone = ops.size(), a_gone = ops.size(), last_in_s = 0, last_in_a = 0;
    for (size_t i = 0; i < ops.size(); i++) {
        const op &o = ops[i];
        EXPECT_TRUE(o.ok) << o.name;
        times[o.name]++;
        if (o.name == "s") {
            s = o.entry;
            s_gone = i;
        } else if (o.name == "a") {
            a_gone = i;
        }
        if (o.name[0] == 'g')
            last_in_s = i;
        if (o.name[0] == 'f' || o.name == "s") {
            EXPECT_EQ(o.dir, a) << o.name;
            last_in_a = i;
        }
    }
    EXPECT_EQ(times.size(), size_t(files + 40 + 2));
    for (const auto &t : times)
        EXPECT_EQ(t.second, 1) << t.first;
    for (const op &o : ops) {
        if (o.name[0] == 'g') {
            EXPECT_EQ(o.dir, s) << o.name;
        }
    }
    EXPECT_LT(last_in_s, s_gone);
    EXPECT_LT(last_in_a, a_gone);
}

// Moved out of the tree while every lane works in it: the run stops, and
// all the runners together delete at most one batch after the move.
TEST_P(ManyRunners, AMoveStopsThemAllWithinABatch)
{
    before = [](int dirfd, const char *, int, int) { slow_in_a(dirfd, lanes() / 2 + 1); };
    EXPECT_NE(remove("t"), 0);
    ASSERT_TRUE(moved) << "the directory never grew wide";
    EXPECT_LE(after_move.load(), int(engine::batch));
    int left = 0;
    for (int i = 0; i < files; i++)
        left += exists("away/f" + std::to_string(i));
    EXPECT_GT(left, 0);
    EXPECT_TRUE(exists("t"));
}

// How many runners one directory gets, from the pace of its deletions at
// each width: twice as many while that makes it a tenth faster, back to
// where it came from when a new width's first pace says it does not, or,
// at every lane, two paces in a row.
TEST(Lanes, TheWidthFollowsThePace)
{
    const struct {
        const char *what;
        int lanes;
        std::vector<uint64_t> paces;
        std::vector<int> widths; // after each pace
    } cases[] = {
        {"pays all the way", 8, {100, 150, 200, 250, 250}, {2, 4, 8, 8, 8}},
        {"and is still judged there", 8, {100, 150, 200, 250, 150, 150}, {2, 4, 8, 8, 8, 4}},
        {"where one slow pace is a stall, not a verdict", 8, {100, 150, 200, 250, 100, 260, 100, 100},
         {2, 4, 8, 8, 8, 8, 8, 4}},
        {"pays up to two: a try that does not goes back at once", 8, {100, 150, 160}, {2, 4, 2}},
        {"only contends", 8, {100, 90}, {2, 1}},
        {"a tenth is the least that pays", 8, {100, 110}, {2, 4}},
        {"less does not", 8, {100, 109}, {2, 1}},
        {"the last step is to the lanes there are", 6, {100, 150, 200}, {2, 4, 6}},
        {"and back from there to where it came from", 6, {100, 150, 200, 200}, {2, 4, 6, 4}},
        {"two lanes", 2, {100, 150, 150}, {2, 2, 2}},
    };
    for (const auto &c : cases) {
        engine::dnode n;
        ASSERT_EQ(c.paces.size(), c.widths.size()) << c.what;
        for (size_t i = 0; i < c.paces.size(); i++) {
            engine::judge(&n, c.paces[i], c.lanes);
            EXPECT_EQ(n.width, c.widths[i]) << c.what << ", pace " << i;
        }
    }
    // A width that keeps losing is tried again after 8 paces, then twice
    // as many after each loss, up to 128.
    engine::dnode n;
    std::vector<int> gaps;
    int since = 0;
    for (int i = 0; i < 2000 && gaps.size() < 7; i++) {
        int before = n.width;
        engine::judge(&n, before == 1 ? 100 : 50, 8);
        ASSERT_LE(n.width, 2) << i;
        if (before != 1)
            continue;
        since++; // a pace at one runner
        if (n.width == 2) {
            if (i > 0)
                gaps.push_back(since);
            since = 0;
        }
    }
    EXPECT_EQ(gaps, (std::vector<int>{8, 16, 32, 64, 128, 128, 128}));
    // With one lane there is nothing to learn.
    engine::dnode one;
    engine::judge(&one, 100, 1);
    EXPECT_EQ(one.width, 1);
}

// A window of 40 ms at a pace, with the walk alone at work: a try then
// costs next to nothing, and the paces alone decide.
engine::paced plain(uint64_t pace, bool busy)
{
    return {pace, 40000000, static_cast<unsigned long>(pace * 40 / 1000), 0, 0, busy};
}

// The whole engine's width, from the pace (entries a second) of each
// window and whether the lanes were seen at work in it: W is all the
// workers, S one lane, for the window after each. A try of the other width
// is judged against the width in use on both sides of it.
TEST(Pace, TheEngineNarrowsWhereTheLanesDoNotPay)
{
    struct window {
        uint64_t pace;
        bool busy;
    };
    const window w100{100, false}, w200{200, false}, busy{100, true};
    // The windows of a try won, then the 16 the old width waits: what every
    // case that narrows begins with.
    auto narrowed = [](window after) {
        std::vector<window> w{{100, false}, {100, false}, {100, false}};
        w.insert(w.end(), 16, after);
        return w;
    };
    auto then = [](std::vector<window> w, std::initializer_list<window> more) {
        w.insert(w.end(), more);
        return w;
    };
    const std::string sixteen(16, 'S'), wide16(16, 'W');
    const std::vector<window> w100x16(16, w100);
    const struct {
        const char *what;
        std::vector<window> windows;
        std::string next;
    } cases[] = {
        {"one server does every call: one lane is faster",
         then({w100, w200, w100}, {w200, w200, w200, w200, w200, w200, w200, w200, w200, w200, w200, w200, w200,
                                   w200, w200, w200, w200, w100, w200}),
         "SWS" + sixteen + "WSS"},
        {"the lanes pay: a try of one lane costs a window",
         {w100, {50, false}, w100}, "SWW"},
        {"CPUs busy: one lane is never tried", {busy, busy, busy}, "WWW"},
        {"within a twentieth is enough", {w100, {95, false}, w100}, "SWS"},
        {"more than a twentieth slower is not", {w100, {94, false}, w100}, "SWW"},
        {"a try lost by less than a fifth is tried again soon", {w100, {85, false}, w100, w100, w100, w100, w100, w100},
         "SWWWWWWS"},
        {"a pace that falls as the walk goes favours neither", {w200, {150, false}, w100}, "SWS"},
        {"lanes back must pay by a tenth", then(narrowed(w100), {w100, {109, false}, w100}), "SWS" + sixteen + "WSS"},
        {"and are back when they do", then(narrowed(w100), {w100, {110, false}, w100}), "SWS" + sixteen + "WSW"},
        {"in one lane, busy CPUs do not stop a try of the lanes", then(narrowed(busy), {busy}), "SWS" + sixteen + "W"},
    };
    // A run begins with four windows at all its workers before any try.
    auto judged = [](engine::pool::pacer &g, const std::vector<window> &windows) {
        std::string got;
        for (const window &w : windows) {
            engine::pace_judge(g, plain(w.pace, w.busy));
            got += g.solo != g.probing ? 'S' : 'W';
        }
        return got;
    };
    const std::vector<window> start(4, w100);
    for (const auto &c : cases) {
        engine::pool::pacer g;
        ASSERT_EQ(judged(g, start), "WWWW") << c.what;
        EXPECT_EQ(judged(g, c.windows), c.next) << c.what;
    }
    {
        // A try lost waits 16 windows for the next.
        engine::pool::pacer g;
        judged(g, start);
        EXPECT_EQ(judged(g, {w100, {50, false}, w100}), "SWW");
        EXPECT_EQ(judged(g, w100x16), wide16);
        EXPECT_EQ(judged(g, {w100, {50, false}, w100}), "SWW");
    }
    // A width that keeps losing its tries is tried four times less often
    // each time, up to a limit: a settled run pays less and less for them.
    // (16 windows after the try won, as after a first try lost.)
    engine::pool::pacer g;
    for (uint64_t pace : {100, 100, 100, 100, 100, 200, 100})
        engine::pace_judge(g, plain(pace, false));
    ASSERT_TRUE(g.solo);
    std::vector<int> gaps;
    int since = 0;
    for (int i = 0; i < 30000 && gaps.size() < 7; i++) {
        bool trying = g.probing, confirming = g.confirming;
        engine::pace_judge(g, plain(trying ? 100 : 200, false));
        ASSERT_TRUE(g.solo);
        if (g.probing) {
            gaps.push_back(since);
            since = 0;
        } else if (!trying && !confirming) {
            since++;
        }
    }
    EXPECT_EQ(gaps, (std::vector<int>{16, 64, 256, 1024, 4096, 4096, 4096}));
}

// A try must pay for itself: it waits until the run has spent, at the
// width in use, eight times what the try may cost. Before the first try
// that is what the pace and the threads at work allow; after one, what it
// lost, the longer the further behind the other width was than the pace
// now. Each case's windows, from a run's start: W or S for the one after.
TEST(Pace, ATryWaitsUntilTheRunHasPaidForIt)
{
    struct window {
        uint64_t pace;
        uint64_t span_ms;
        unsigned long gone;
        uint32_t load;  // workers at work, in thousandths
        uint32_t first; // entries one lane runs before its first look
    };
    auto times = [](size_t n, window w) { return std::vector<window>(n, w); };
    auto then = [](std::vector<window> w, std::vector<window> more) {
        w.insert(w.end(), more.begin(), more.end());
        return w;
    };
    auto ws = [](size_t n, const char *tail) { return std::string(n, 'W') + tail; };
    // Over a network file system: fourteen workers waiting on round trips,
    // and work queued for them.
    const window net{2000, 40, 80, 14000, 32};
    // One lane is tried at the fifth window, and is a tenth of the lanes'
    // pace: lost so clearly that the window after only counts its cost.
    // It lost 140 ms in its span (the workers finishing, then one lane),
    // and 30 more while the lanes came back.
    const std::vector<window> lost = {{1000, 40, 40, 1000, 0}, {1000, 40, 40, 1000, 0}, {1000, 40, 40, 1000, 0},
                                      {1000, 40, 40, 1000, 0}, {1000, 40, 40, 1000, 0}, {100, 200, 60, 1000, 0},
                                      {1000, 60, 30, 1000, 0}};
    const struct {
        const char *what;
        std::vector<window> windows;
        std::string next;
    } cases[] = {
        {"network file system: a try may cost 282 ms, so none before 2.3 s", times(57, net), ws(56, "S")},
        {"nothing queued: a try may cost its windows, 111 ms", times(23, {2000, 40, 80, 14000, 0}), ws(22, "S")},
        {"long windows count for their time", times(6, {2000, 160, 320, 14000, 0}), ws(5, "S")},
        {"a path-based file system, a worker and a half at work: 40 ms", times(8, {300, 40, 12, 1500, 0}),
         ws(7, "S")},
        {"no worker at work: after the first four windows", times(5, {300, 40, 12, 0, 0}), "WWWWS"},
        {"a try that lost 170 ms at a tenth of the pace waits 13.6 s",
         then(lost, times(340, {1000, 40, 40, 1000, 0})), "WWWWSWW" + ws(339, "S")},
        {"and only 1.36 s once the pace comes down to what one lane did",
         then(lost, times(34, {100, 40, 4, 1000, 0})), "WWWWSWW" + ws(33, "S")},
        {"one lane at less than half the pace has lost, however slowly the lanes come back",
         then(std::vector<window>(lost.begin(), lost.begin() + 5),
              then({{450, 10, 5, 1000, 0}, {100, 10, 9, 1000, 0}}, times(17, {1000, 40, 40, 1000, 0}))),
         "WWWWSWW" + ws(16, "S")},
        {"a lull of one window before the try does not make one lane win",
         then(times(4, {1000, 40, 40, 0, 0}),
              {{260, 40, 10, 0, 0}, {190, 40, 8, 0, 0}, {110, 40, 4, 0, 0}, {1000, 40, 40, 0, 0}, {1000, 40, 40, 0, 0}}),
         "WWWWSWWWW"},
        {"busy CPUs: never a try of one lane", times(100, {2000, 40, 80, 14000, 0}), ws(100, "")},
    };
    for (const auto &c : cases) {
        engine::pool::pacer g;
        bool busy = c.next.find('S') == std::string::npos;
        std::string got;
        for (const window &w : c.windows) {
            engine::pace_judge(g, {w.pace, w.span_ms * 1000000, w.gone, w.load, w.first, busy});
            got += g.solo != g.probing ? 'S' : 'W';
        }
        EXPECT_EQ(got, c.next) << c.what;
    }

    // A try of one lane is lost without a window of its own once it has done
    // less than half of what the lanes would have, and they would have done
    // at least 32 entries: fewer say too little.
    const struct {
        uint64_t base;
        unsigned long done;
        uint64_t took_ms;
        bool behind;
    } looks[] = {
        {2000, 15, 16, true},  {2000, 16, 16, false}, {2000, 0, 15, false},
        {300, 0, 100, false},  {300, 0, 107, true},   {300, 15, 107, true},
        {300, 16, 107, false}, {0, 0, 1000, false},
    };
    for (const auto &l : looks)
        EXPECT_EQ(engine::clearly_behind(l.base, l.done, l.took_ms * 1000000), l.behind)
            << l.base << " a second, " << l.done << " in " << l.took_ms << " ms";
}

uint64_t pace_now;

// The pacer in a run, on the test's own clock: a try of one lane is
// measured only once no worker has work in hand, however long they take
// (what they do would be credited to one lane); it is judged as soon as
// one lane is clearly behind, without the rest of its window; and the
// lanes back are measured only once they are about as wide as before.
TEST(Pace, OneLaneIsMeasuredAloneAndJudgedOnceItIsBehind)
{
    auto *clock = engine::pace_clock, *cpu = engine::cpu_clock;
    engine::pace_clock = [] { return pace_now; };
    engine::cpu_clock = [] { return uint64_t(0); };
    engine::pool &P = engine::P;
    // A run before this one in the process left its windows on the real clock.
    P.pace = engine::pool::pacer{};
    P.winstart = P.settle = 0;
    P.working = 0;
    P.nthreads = 6;
    P.want = 6;
    const uint64_t ms = 1000000;
    pace_now = 1000 * ms;
    auto tick = [&](uint64_t after, unsigned long entries) {
        pace_now += after;
        posix::removed += entries;
        engine::pace_tick();
    };
    tick(0, 0);
    tick(40 * ms, 0); // the start is not measured
    P.working = 3;
    for (int i = 0; i < 40 && !P.pace.probing; i++)
        tick(40 * ms, 100); // 2,500 a second at all the workers
    ASSERT_TRUE(P.pace.probing);
    ASSERT_TRUE(P.narrow.load());
    for (int i = 0; i < 30; i++) {
        tick(10 * ms, 25); // the three finishing what they hold
        ASSERT_TRUE(P.pace.probing) << "measured with workers in hand, " << (i + 1) * 10 << " ms";
        ASSERT_FALSE(P.solo.load());
    }
    P.working = 1;
    engine::worked();
    EXPECT_TRUE(P.solo.load());
    tick(5 * ms, 0); // settled: one lane alone from here
    int looked = 0;
    while (P.narrow.load() && looked < 8) {
        tick(5 * ms, 1);
        looked++;
    }
    EXPECT_FALSE(P.narrow.load()) << "one lane at a tenth of the pace kept";
    EXPECT_LT(looked * 5, 40) << "waited for a whole window";
    EXPECT_FALSE(P.pace.probing);
    for (int i = 0; i < 10; i++) {
        tick(10 * ms, 0); // no worker back at work yet
        EXPECT_NE(P.settle, 0u) << "the lanes measured from their first steps, " << (i + 1) * 10 << " ms";
    }
    P.working = 2;
    tick(10 * ms, 5);
    EXPECT_EQ(P.settle, 0u) << "the lanes are back";
    engine::go_solo(false);
    P.nthreads = 0;
    P.want = 0;
    P.working = 0;
    P.pace = engine::pool::pacer{};
    P.winstart = 0;
    P.settle = 0;
    engine::pace_clock = clock;
    engine::cpu_clock = cpu;
}

struct way {
    const char *name;
    int workers;      // as want_workers: -1 for none
    int switch_every; // deletions between two switches of width; 0 for none
};

// With workers and with none, as one CPU runs it, and switching between
// the two as a pace that changes its mind would: the same walk.
class EngineEveryWay : public Engine, public ::testing::WithParamInterface<way> {
  protected:
    void SetUp() override
    {
        Engine::SetUp();
        posix::want_workers = GetParam().workers;
        switch_every = GetParam().switch_every;
        switches = 0;
        passes = 0;
        if (switch_every > 0)
            engine::width_choice = every_few;
    }
    void TearDown() override
    {
        if (switch_every > 0) {
            EXPECT_GT(switches.load(), 0) << "the width never switched";
        }
        switch_every = 0;
        engine::width_choice = nullptr;
        Engine::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(Engine, EngineEveryWay,
                         ::testing::Values(way{"Six", 6, 0}, way{"None", -1, 0}, way{"SixSwitching", 6, 7},
                                           way{"SixSwitchingOften", 6, 2}),
                         [](const ::testing::TestParamInfo<way> &i) { return i.param.name; });

// Every removal is made in the directory that held the name, and a
// directory goes only after every removal in it has been made. Slow
// deletions keep many directories in flight at once; on trees of many
// small directories runs then pile up far beyond the workers, and a worker
// takes several at once, proving the directories their chains share once.
TEST_P(EngineEveryWay, ADirectoryGoesOnlyAfterEverythingBeneathIt)
{
    const struct {
        int width, depth, files;
        int slow_every, slow_us; // every so many deletions, one this slow
    } shapes[] = {
        {3, 4, 5, 7, 200},
        {6, 3, 2, 3, 100}, // a package manager's tree: many tiny directories
        {40, 1, 1, 3, 100}, // siblings sharing one parent that waits for its proof
        {2, 7, 1, 3, 100},  // deep and narrow: long chains of proofs
    };
    for (const auto &shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.depth));
        ops.clear();
        calls = 0;
        auto parent = build("t", shape.width, shape.depth, shape.files);
        static int every, us;
        every = shape.slow_every;
        us = shape.slow_us;
        before = [](int, const char *, int, int nth) {
            if (nth % every == 0)
                usleep(us);
        };
        ASSERT_EQ(remove("t"), 0);
        before = nullptr;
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
        EXPECT_EQ(engine::counts().fds, 0);
    }
}

// A budget of a few descriptors holds for a tree far deeper and wider than
// it: the walk waits for work rather than hold more.
TEST_P(EngineEveryWay, ABudgetOfFourDescriptorsHolds)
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

// A chain with a file at every level, the shape whose every step is a
// hand-over: each level's deletions and rmdir, and the walk's read-ahead.
TEST_P(EngineEveryWay, AChainWithAFileAtEveryLevelGoesWhole)
{
    std::string chain = "t";
    mkdirs(chain);
    for (int i = 0; i < 300; i++) {
        file(chain + "/f");
        chain += "/d";
        mkdirs(chain);
    }
    ASSERT_EQ(remove("t"), 0);
    EXPECT_FALSE(exists("t"));
    for (const op &o : ops)
        EXPECT_TRUE(o.ok) << o.name;
}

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
// one batch of it goes after the move. Its entries are files, or
// directories with a file each, whose rmdirs wait for their own work and go
// in runs of the parent of their own: those count toward its batch too.
TEST_P(EngineEveryWay, ADirectoryMovedOutStopsTheRemovalWithinABatch)
{
    const struct {
        const char *kind;
        int entries;
        bool dirs;
    } cases[] = {{"files", 1000, false}, {"directories", 600, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        posix::unpoison();
        const std::string top = std::string("t-") + c.kind, moved = std::string("away-") + c.kind;
        mkdirs(top + "/a");
        mkdirs(moved);
        for (int i = 0; i < c.entries; i++) {
            std::string e = top + "/a/e" + std::to_string(i);
            if (c.dirs) {
                mkdirs(e);
                file(e + "/f");
            } else {
                file(e);
            }
        }
        static ino_t a;
        static std::atomic<int> in_a;
        static std::string from, to;
        a = lst(top + "/a").st_ino;
        from = dir_ + "/" + top + "/a";
        to = dir_ + "/" + moved + "/a";
        in_a = 0;
        before = [](int dirfd, const char *, int, int) {
            struct stat st;
            if (fstat(dirfd, &st) == 0 && st.st_ino == a && ++in_a == 10) {
                ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
            }
        };
        EXPECT_NE(remove(top.c_str()), 0);
        before = nullptr;
        ASSERT_GE(in_a, 10);
        int left = 0;
        for (int i = 0; i < c.entries; i++)
            left += exists(moved + "/a/e" + std::to_string(i));
        EXPECT_GE(left, c.entries - 10 - int(engine::batch));
        EXPECT_TRUE(exists(top));
    }
}

// A chain far deeper than the directories that may wait for their proof
// above the walk, with a file at every level: it all goes, each deletion
// in the directory that held the name.
TEST_P(EngineEveryWay, AChainDeeperThanTheProofsThatMayWaitGoes)
{
    std::map<std::string, std::string> dir_of; // name -> the directory holding it
    std::string chain = "t";
    mkdirs(chain);
    for (int i = 0; i < 10 * engine::unproved_max; i++) {
        std::string f = "f" + std::to_string(i), d = "d" + std::to_string(i);
        file(chain + "/" + f);
        mkdirs(chain + "/" + d);
        dir_of[f] = dir_of[d] = chain;
        chain += "/" + d;
    }
    std::map<std::string, ino_t> parent;
    for (const auto &e : dir_of)
        parent[e.first] = lst(e.second).st_ino;
    ASSERT_EQ(remove("t"), 0);
    EXPECT_FALSE(exists("t"));
    EXPECT_EQ(ops.size(), parent.size());
    for (const op &o : ops) {
        EXPECT_TRUE(o.ok) << o.name;
        EXPECT_EQ(o.dir, parent[o.name]) << o.name;
    }
}

// The engine's verbs used directly, as the walk would and the wrong way
// round.
class Verbs : public Scratch {
  protected:
    virtual int workers() const = 0;
    void SetUp() override
    {
        Scratch::SetUp();
        engine::sys_unlinkat = recording;
        ops.clear();
        calls = 0;
        before = nullptr;
        engine::start(workers(), 64);
    }
    void TearDown() override
    {
        engine::end();
        posix::unpoison();
        engine::sys_unlinkat = ::unlinkat;
        posix::sys_getdents64 = ::getdents64;
        before = nullptr;
        Scratch::TearDown();
    }

    // The directory rel as the root the walk stands in.
    engine::dnode *enter_root(const std::string &rel)
    {
        bool readable;
        int fd = posix::opendir_at(AT_FDCWD, path(rel).c_str(), &readable);
        EXPECT_GE(fd, 0);
        plat::dirmark id{}, up{};
        EXPECT_EQ(posix::look(fd, "", &id, nullptr), 0);
        EXPECT_EQ(posix::look(fd, "..", &up, nullptr), 0);
        return engine::root(fd, readable, id, up);
    }

    // Out of the root and done with it: what finish() says.
    int end_root(engine::dnode *r)
    {
        if (engine::leave_root(r) != 0)
            return -2;
        int fd = -1;
        int rc = engine::finish(r, &fd);
        if (fd >= 0)
            close(fd);
        return rc;
    }

    // What the remover does in n, standing in it: every entry removed,
    // every directory entered and walked the same way, out again and
    // removed; a refused step is passed over, as the remover does.
    static void walk_all(engine::dnode *n)
    {
        if (engine::open(n) == 0) {
            engine::item it;
            while (engine::next(n, &it) == 0) {
                if (posix::isdots(it.name))
                    continue;
                if (!it.looked || !S_ISDIR(it.mode))
                    engine::unlink(n);
                else if (engine::dnode *k = engine::enter(n))
                    walk_all(k);
            }
        }
        if (engine::step_out(n))
            engine::rmdir(n);
    }

    // Hands out entries of n until the one called name.
    bool hand_out(engine::dnode *n, const char *name)
    {
        engine::item it;
        while (engine::next(n, &it) == 0)
            if (strcmp(it.name, name) == 0)
                return true;
        return false;
    }
};

// Each misuse is refused and changes nothing, with workers and without.
class EngineRules : public Verbs, public ::testing::WithParamInterface<int> {
  protected:
    int workers() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Engine, EngineRules, ::testing::Values(4, 0),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param > 0 ? "Four" : "None"; });

TEST_P(EngineRules, ARootIsNeverRemovedOrReleasedByTheNodeVerbs)
{
    mkdirs("t");
    engine::dnode *r = enter_root("t");
    ASSERT_TRUE(r && engine::open(r) == 0);
    // Standing in it, and once left: neither verb applies to a root.
    EXPECT_EQ(engine::rmdir(r), -1);
    EXPECT_EQ(engine::release(r), -1);
    EXPECT_EQ(engine::step_out(r), nullptr);
    ASSERT_EQ(engine::leave_root(r), 0);
    EXPECT_EQ(engine::left(), r);
    EXPECT_EQ(engine::rmdir(r), -1);
    EXPECT_EQ(engine::release(r), -1);
    EXPECT_TRUE(exists("t"));
    int fd = -1;
    EXPECT_EQ(engine::finish(r, &fd), 0);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(ops.empty());
}

TEST_P(EngineRules, AVerbOnANodeTheWalkDoesNotStandInIsRefused)
{
    mkdirs("t/a");
    file("t/f");
    file("t/a/g");
    engine::dnode *r = enter_root("t");
    ASSERT_TRUE(r && engine::open(r) == 0);
    ASSERT_TRUE(hand_out(r, "a"));
    engine::dnode *a = engine::enter(r);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(engine::here(), a);

    // The parent, where the walk no longer stands.
    engine::item it;
    EXPECT_EQ(engine::next(r, &it), -1);
    EXPECT_EQ(engine::open(r), -1);
    EXPECT_EQ(engine::enter(r), nullptr);
    EXPECT_EQ(engine::unlink(r), -1);
    EXPECT_EQ(engine::step_out(r), nullptr);
    EXPECT_EQ(engine::leave_root(r), -1);
    EXPECT_EQ(engine::last(r, "a"), nullptr);
    // A second root while the walk stands inside a tree.
    mkdirs("u");
    EXPECT_EQ(enter_root("u"), nullptr);
    EXPECT_EQ(engine::here(), a);
    // Not yet left: neither removed nor let go of.
    EXPECT_EQ(engine::rmdir(a), -1);
    EXPECT_EQ(engine::release(a), -1);
    EXPECT_EQ(engine::finish(a, nullptr), -1);

    // Where it stands, the verbs work, once each.
    ASSERT_EQ(engine::open(a), 0);
    EXPECT_EQ(engine::open(a), -1);
    ASSERT_TRUE(hand_out(a, "g"));
    EXPECT_EQ(engine::enter(a), nullptr); // a file is not entered
    EXPECT_NE(engine::last(a, "g"), nullptr);
    EXPECT_EQ(engine::step_out(a), r);
    EXPECT_EQ(engine::left(), a);
    EXPECT_FALSE(engine::named(a, "b"));
    EXPECT_TRUE(engine::named(a, "a"));
    EXPECT_EQ(engine::rmdir(r), -1); // where it stands, not the node just left
    EXPECT_EQ(engine::release(a), 0);
    EXPECT_EQ(engine::rmdir(a), -1); // settled already
    EXPECT_EQ(engine::left(), nullptr);

    ASSERT_EQ(end_root(r), 0);
    EXPECT_TRUE(ops.empty()) << ops.size() << " deletions";
    EXPECT_TRUE(exists("t/f"));
    EXPECT_TRUE(exists("t/a/g"));
}

// The entry handed out is acted on once, as what the cursor found it to
// be: a file not unlinked twice nor entered, and a directory not unlinked
// as a file.
TEST_P(EngineRules, TheCursorKeepsWhoItHandedOut)
{
    mkdirs("t/b");
    file("t/f");
    engine::dnode *r = enter_root("t");
    ASSERT_TRUE(r && engine::open(r) == 0);
    EXPECT_EQ(engine::open(r), -1); // its listing is read once
    engine::item it;
    std::set<std::string> seen;
    while (engine::next(r, &it) == 0) {
        std::string name = it.name;
        seen.insert(name);
        if (name == "b") {
            EXPECT_EQ(engine::unlink(r), -1);
        } else if (name == "f") {
            EXPECT_EQ(engine::unlink(r), 0);
            EXPECT_EQ(engine::unlink(r), -1);
            EXPECT_EQ(engine::enter(r), nullptr);
        }
    }
    EXPECT_EQ(seen.size(), 4u); // with "." and ".."
    ASSERT_EQ(end_root(r), 0);
    EXPECT_TRUE(exists("t/b"));
    EXPECT_FALSE(exists("t/f"));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].name, "f");
}

// Listings whose every entry's type is left unknown, as some file systems
// give them: every directory is then looked up by name as it is handed out,
// instead of opened.
ssize_t untyped(int fd, void *buf, size_t len)
{
    ssize_t n = ::getdents64(fd, buf, len);
    for (ssize_t off = 0; off < n;) {
        auto *d = reinterpret_cast<struct dirent64 *>(static_cast<char *>(buf) + off);
        d->d_type = DT_UNKNOWN;
        off += d->d_reclen;
    }
    return n;
}

// A directory moved out of the tree, and a lookalike put in its place,
// after the cursor handed it out: the lookalike is never entered, and
// nothing of either is deleted, not even in a directory beneath the one
// moved, which is still where it was read. A directory the cursor opened as
// it handed it out (with workers: read it ahead) is entered as it was, the
// very one handed out, and the first run in it or beneath it, or the step
// out of it, finds it moved and stops the removal. One looked up by name
// (its type unknown: nothing reads it ahead either) is proved by name as
// the walk enters it: refused, and the walk goes on.
TEST_P(EngineRules, ADirectoryMovedOutAfterItWasHandedOutLosesNothing)
{
    for (bool typed : {true, false}) {
        SCOPED_TRACE(typed ? "typed listing" : "untyped listing");
        posix::sys_getdents64 = typed ? ::getdents64 : untyped;
        mkdirs("t/a/b");
        file("t/a/g");
        file("t/a/b/h");
        file("t/f");
        plat::dirmark was{};
        ASSERT_EQ(posix::look(AT_FDCWD, path("t/a").c_str(), &was, nullptr), 0);
        bool refused = !typed;
        engine::dnode *r = enter_root("t");
        ASSERT_TRUE(r && engine::open(r) == 0);
        engine::item it;
        while (engine::next(r, &it) == 0) {
            std::string name = it.name;
            if (name == "f") {
                EXPECT_EQ(engine::unlink(r), 0);
            } else if (name == "a") {
                ASSERT_EQ(rename(path("t/a").c_str(), path("a.old").c_str()), 0);
                mkdirs("t/a");
                file("t/a/i");
                engine::dnode *a = engine::enter(r);
                if (refused) {
                    EXPECT_EQ(a, nullptr);
                    EXPECT_EQ(engine::here(), r);
                    continue;
                }
                ASSERT_NE(a, nullptr);
                EXPECT_TRUE(posix::sameid(engine::id(a), was));
                // From here on any step may be refused: a run in a or beneath
                // it, or the step out of a, finds it moved and stops the walk.
                walk_all(a);
            }
        }
        if (refused) {
            EXPECT_EQ(end_root(r), 0);
        } else {
            EXPECT_NE(end_root(r), 0);
        }
        // A stopped removal returns while a worker may still end the deletion
        // in hand; what was deleted is read once no thread works any more.
        engine::reset();
        posix::unpoison();
        posix::sys_getdents64 = ::getdents64;
        EXPECT_TRUE(exists("a.old/g"));
        EXPECT_TRUE(exists("a.old/b/h"));
        EXPECT_TRUE(exists("t/a/i"));
        for (const op &o : ops)
            EXPECT_EQ(o.name, "f");
        if (refused) {
            EXPECT_FALSE(exists("t/f"));
        }
        EXPECT_EQ(engine::counts().fds, 0);
        ASSERT_EQ(system(("rm -rf " + path("t") + " " + path("a.old")).c_str()), 0);
        ops.clear();
    }
}

// A directory swapped for another between the listing and the walk's
// cursor: what the name leads to as it is handed out is the entry, the
// directory that came in its place (in the tree) goes whole, and the one
// moved away is not touched.
TEST_P(EngineRules, ADirectorySwappedAfterTheListingIsTakenAsItIsNow)
{
    static std::string top;
    top = dir_;
    mkdirs("t/a/b");
    file("t/a/g");
    file("t/a/b/h");
    mkdirs("away");
    // Once t's listing is read, before any of it is handed out.
    posix::sys_getdents64 = [](int fd, void *buf, size_t len) -> ssize_t {
        ssize_t n = ::getdents64(fd, buf, len);
        struct stat st;
        if (n == 0 && fstat(fd, &st) == 0 && st.st_ino == lstat_ino(top + "/t") && !exists_at(top + "/away/a")) {
            EXPECT_EQ(rename((top + "/t/a").c_str(), (top + "/away/a").c_str()), 0);
            EXPECT_EQ(mkdir((top + "/t/a").c_str(), 0755), 0);
            EXPECT_EQ(mkdir((top + "/t/a/c").c_str(), 0755), 0);
            int f = open((top + "/t/a/c/j").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            EXPECT_GE(f, 0);
            close(f);
        }
        return n;
    };
    engine::dnode *r = enter_root("t");
    ASSERT_TRUE(r && engine::open(r) == 0);
    ASSERT_TRUE(exists("away/a"));
    ASSERT_TRUE(hand_out(r, "a"));
    const engine::item *it = engine::last(r, "a");
    ASSERT_NE(it, nullptr);
    ASSERT_TRUE(it->looked);
    EXPECT_EQ(it->id.ino, lst("t/a").st_ino) << "handed out as what the listing said, not as it is";
    engine::dnode *a = engine::enter(r);
    ASSERT_NE(a, nullptr);
    walk_all(a);
    EXPECT_EQ(end_root(r), 0);
    engine::reset();
    // Only now: workers reading ahead call it until the run is over.
    posix::sys_getdents64 = ::getdents64;
    EXPECT_FALSE(exists("t/a"));
    EXPECT_TRUE(exists("away/a/g"));
    EXPECT_TRUE(exists("away/a/b/h"));
    for (const op &o : ops) {
        EXPECT_TRUE(o.ok) << o.name;
        EXPECT_TRUE(o.name == "a" || o.name == "c" || o.name == "j") << o.name;
    }
}

// What the walk does after a step out says what becomes of the node just
// left: its rmdir removes it, any other verb lets it stay.
TEST_P(EngineRules, TheNodeJustLeftIsSettledByTheNextVerb)
{
    mkdirs("t/a");
    mkdirs("t/b");
    engine::dnode *r = enter_root("t");
    ASSERT_TRUE(r && engine::open(r) == 0);
    std::set<std::string> seen;
    engine::item it;
    int nth = 0;
    while (engine::next(r, &it) == 0) {
        if (posix::isdots(it.name))
            continue;
        std::string name = it.name;
        engine::dnode *k = engine::enter(r);
        ASSERT_NE(k, nullptr) << name;
        ASSERT_EQ(engine::open(k), 0);
        ASSERT_EQ(engine::step_out(k), r);
        // The first is removed; the second is left as it is, and the next
        // verb (here next(), which ends the listing) lets it stay.
        if (nth++ == 0) {
            ASSERT_EQ(engine::rmdir(k), 0);
            seen.insert(name);
        }
    }
    EXPECT_EQ(engine::left(), nullptr);
    ASSERT_EQ(end_root(r), 0);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(exists("t/" + *seen.begin()));
    EXPECT_EQ(exists("t/a") + exists("t/b"), 1);
    EXPECT_EQ(engine::counts().fds, 0);
}

// Every wake-up of a worker goes astray, after every worker has gone to
// sleep: the work queued still gets done, since the walk's waits look for
// ready work while every worker sleeps.
TEST_P(EngineRules, ReadyWorkIsDoneWhenEveryWakeupIsLost)
{
    mkdirs("t");
    for (int i = 0; i < 1000; i++)
        file("t/f" + std::to_string(i));
    usleep(50 * 1000); // long enough for every worker to fall asleep
    engine::lose_wakeups = true;
    auto done = std::async(std::launch::async, [this] {
        engine::dnode *r = enter_root("t");
        if (!r || engine::open(r) != 0)
            return -2;
        engine::item it;
        while (engine::next(r, &it) == 0)
            if (!posix::isdots(it.name))
                engine::unlink(r);
        return end_root(r);
    });
    // Not a measure of speed: a removal that never ends is stopped, so the
    // test fails instead of hanging.
    bool ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!ended)
        posix::poison();
    int rc = done.get();
    engine::lose_wakeups = false;
    ASSERT_TRUE(ended) << "the walk waited for a worker nobody woke";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ops.size(), 1000u);
    for (int i = 0; i < 1000; i += 111)
        EXPECT_FALSE(exists("t/f" + std::to_string(i))) << i;
}

// A walk abandoned by a stop while a worker is still deleting: a new walk
// lets go of the nodes only once that worker is done with them.
TEST_P(EngineRules, ANewWalkWaitsForTheWorkInHand)
{
    mkdirs("t");
    for (int i = 0; i < 300; i++)
        file("t/f" + std::to_string(i));
    before = [](int, const char *, int, int nth) {
        if (nth == 0) {
            posix::poison();
            usleep(100 * 1000);
        }
    };
    engine::dnode *r = enter_root("t");
    ASSERT_TRUE(r && engine::open(r) == 0);
    engine::item it;
    while (engine::next(r, &it) == 0)
        if (!posix::isdots(it.name))
            engine::unlink(r);
    engine::reset();
    EXPECT_EQ(engine::here(), nullptr);
    EXPECT_EQ(engine::counts().nodes, 0);
    EXPECT_EQ(ops.size(), 1u);
}

// Without workers and with few descriptors, so that the walk's path gives
// its descriptors back as it goes deeper and stepping out opens ".." again.
class FewDescriptors : public Verbs {
  protected:
    int workers() const override { return 0; }
    void SetUp() override
    {
        Verbs::SetUp();
        engine::end();
        engine::start(0, 4);
    }
};

// A directory moved out of the tree after its last deletion, while its
// parent's descriptor was given back: opening ".." again finds it moved,
// and the walk stops there; nothing beside it goes.
TEST_F(FewDescriptors, ADirectoryMovedOutIsFoundAsItsParentIsOpenedAgain)
{
    mkdirs("t/a/b/c/d");
    mkdirs("away");
    file("t/a/b/c/d/f");
    file("t/a/b/c/g");
    engine::dnode *n = enter_root("t");
    ASSERT_TRUE(n);
    for (const char *name : {"a", "b", "c", "d"}) {
        ASSERT_EQ(engine::open(n), 0);
        ASSERT_TRUE(hand_out(n, name)) << name;
        n = engine::enter(n);
        ASSERT_NE(n, nullptr) << name;
    }
    ASSERT_EQ(engine::open(n), 0);
    ASSERT_TRUE(hand_out(n, "f"));
    ASSERT_EQ(engine::unlink(n), 0);
    ASSERT_LT(n->parent->fd, 0) << "the parent still holds its descriptor: nothing to open again";
    ASSERT_EQ(rename(path("t/a/b/c/d").c_str(), path("away/d").c_str()), 0);
    EXPECT_EQ(engine::step_out(n), nullptr);
    EXPECT_TRUE(posix::stopping());
    engine::reset();
    EXPECT_TRUE(exists("away/d"));
    EXPECT_TRUE(exists("t/a/b/c/g"));
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].name, "f");
}

// With one worker or several, and a walk that moves no faster than they
// read.
class EngineAhead : public Verbs, public ::testing::WithParamInterface<int> {
  protected:
    int workers() const override { return GetParam(); }

    // Until the subdirectory n's cursor needs next has been read (or its
    // read failed), with the engine's own waits; false after a long time.
    static bool wait_read(engine::dnode *n)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        engine::locked hold;
        for (;;) {
            engine::dnode *k = n->kids;
            int st = k ? int(k->state.load()) : int(engine::R_NONE);
            if (st != engine::R_QUEUED && st != engine::R_READING)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            engine::wait_progress();
        }
    }
};

// A directory of many more subdirectories than the read-ahead window: the
// window moves with the cursor, so every one of them is read by a worker
// before the walk enters it, not only the first window's worth.
INSTANTIATE_TEST_SUITE_P(Engine, EngineAhead, ::testing::Values(1, 4));

TEST_P(EngineAhead, EverySubdirectoryIsReadAheadOfTheWalk)
{
    const int subdirs = 3 * engine::window;
    for (int i = 0; i < subdirs; i++) {
        mkdirs("t/d" + std::to_string(i));
        file("t/d" + std::to_string(i) + "/f");
    }
    engine::dnode *r = enter_root("t");
    ASSERT_TRUE(r && engine::open(r) == 0);
    std::vector<std::string> walked_in; // entered with nothing read for them
    int entered = 0;
    engine::item it;
    for (;;) {
        ASSERT_TRUE(wait_read(r));
        if (engine::next(r, &it) != 0)
            break;
        if (!it.looked || !S_ISDIR(it.mode))
            continue;
        std::string name = it.name;
        engine::dnode *k = engine::enter(r);
        ASSERT_NE(k, nullptr) << name;
        entered++;
        if (!k->list.buf)
            walked_in.push_back(name);
        ASSERT_EQ(engine::open(k), 0);
        while (engine::next(k, &it) == 0)
            if (!posix::isdots(it.name))
                engine::unlink(k);
        ASSERT_EQ(engine::step_out(k), r);
        ASSERT_EQ(engine::rmdir(k), 0);
    }
    EXPECT_EQ(entered, subdirs);
    EXPECT_TRUE(walked_in.empty()) << walked_in.size() << " not read ahead, the first " << walked_in[0];
    ASSERT_EQ(end_root(r), 0);
    EXPECT_FALSE(exists("t/d0"));
    EXPECT_EQ(ops.size(), size_t(2 * subdirs));
}

// The order a directory's listing hands its entries out in: inode order
// for a large directory whose inodes come scattered (here: renamed in a
// shuffled order on tmpfs, which then lists them in that order), the
// directory's own order otherwise.
class Listing : public ShmScratch {};

TEST_F(Listing, OnlyALargeScatteredDirectoryIsListedInInodeOrder)
{
    const struct {
        int files;
        bool shuffled;
        bool by_inode;
    } cases[] = {
        {12000, true, true},
        {12000, false, false},
        {2000, true, false},
    };
    for (const auto &c : cases) {
        std::string d = "d" + std::to_string(c.files) + (c.shuffled ? "s" : "");
        mkdirs(d);
        std::vector<std::string> names;
        for (int i = 0; i < c.files; i++) {
            names.push_back(d + "/f" + std::to_string(i));
            file(names.back());
        }
        if (c.shuffled) {
            std::srand(7);
            for (size_t i = names.size() - 1; i > 0; i--)
                std::swap(names[i], names[size_t(std::rand()) % (i + 1)]);
            for (const auto &n : names)
                ASSERT_EQ(rename(path(n).c_str(), path(n + "r").c_str()), 0);
        }
        // What the directory itself hands out, and in which order.
        std::vector<std::string> dirorder;
        DIR *dir = opendir(path(d).c_str());
        ASSERT_NE(dir, nullptr);
        while (struct dirent *e = readdir(dir))
            dirorder.push_back(e->d_name);
        closedir(dir);

        int fd = open(path(d).c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        posix::listing l;
        ASSERT_TRUE(posix::read_listing(fd, &l));
        std::vector<std::string> got;
        std::vector<ino_t> inos;
        posix::lentry e;
        for (uint32_t pos = 0; posix::next_entry(l, pos, &e); pos = e.next) {
            got.push_back(e.name);
            struct stat st;
            ASSERT_EQ(fstatat(fd, e.name, &st, AT_SYMLINK_NOFOLLOW), 0) << e.name;
            inos.push_back(st.st_ino);
        }
        free(l.buf);
        close(fd);
        EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
                  std::multiset<std::string>(dirorder.begin(), dirorder.end()))
            << d;
        if (c.by_inode) {
            EXPECT_TRUE(std::is_sorted(inos.begin(), inos.end())) << d;
        } else {
            EXPECT_EQ(got, dirorder) << d;
        }
    }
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

// ---- The pool's own share: runs taken several at a time, rmdirs that
// waited for their own work, wake-ups and sleeps.

// Workers that fell asleep are woken for work again and again, and the walk
// for what it waits on: many rounds of small removals, each begun once
// every worker sleeps, each of which must end with all of it gone.
TEST_P(EngineRules, SleepingWorkersAreWokenForEveryRound)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        ops.clear();
        std::string top = "r" + std::to_string(round);
        for (int d = 0; d < 8; d++) {
            mkdirs(top + "/d" + std::to_string(d));
            for (int f = 0; f < 3; f++)
                file(top + "/d" + std::to_string(d) + "/f" + std::to_string(f));
        }
        usleep(2000); // the workers, out of work, go to sleep
        engine::dnode *r = enter_root(top);
        ASSERT_TRUE(r);
        walk_all(r);
        ASSERT_EQ(end_root(r), 0);
        EXPECT_EQ(ops.size(), 8u * 4u);
        EXPECT_FALSE(exists(top + "/d0"));
    }
}

} // namespace
