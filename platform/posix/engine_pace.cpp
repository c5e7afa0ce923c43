// The whole engine's width, learnt from its own pace. Workers pay where the
// kernel overlaps their calls (tmpfs, a local disk's file systems, a network
// file system's round trips); where one server does every call in turn (a
// FUSE file system such as ntfs-3g, which looks each path up from its root),
// behind a single slow disk, or under a CPU quota the process cannot see,
// they only add hand-overs and read-ahead that the server must also do, and
// one lane is faster: the walk doing each mark at once, as rm -rf does.
//
// So the engine measures entries done a second in windows of a few tens of
// milliseconds, and now and then tries the other width for one window,
// judged against the width in use on both sides of it. A window in which
// the process kept more than one CPU and a half busy, or in which a
// directory's lanes were still learning how wide it pays to go, is proof
// enough that the lanes are at work: one lane is not tried then. Whichever
// width lost waits longer before its next try, so a run that settled pays
// for its tries less and less; a change of load is still noticed.
//
// A try must also pay for itself. Over a network file system one lane is
// a tenth of the lanes' pace, and a try of it (the workers finishing what
// they hold, a window at one lane, the lanes starting again) costs a short
// run a fifth of its time. So a try waits until the run has spent, at the
// width in use, many times what a try may cost: before the first, what
// the pace seen allows (lanes with N calls at once are at most N times one
// lane's pace, so a try's span loses at most all but an Nth of it); after
// one, what that one lost. And a try of one lane so far behind the lanes
// that it cannot win ends as soon as that shows, without a window more.

#include "engine_internal.h"
#include "progress.h"

#include <time.h>

namespace plat {
namespace posix {
namespace engine {

namespace {

uint64_t clock_ns(clockid_t c)
{
    struct timespec t;
    clock_gettime(c, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

uint64_t monotonic() { return clock_ns(CLOCK_MONOTONIC); }
uint64_t process_cpu() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }

// A window: long enough to hold a few batches' hand-overs, short enough that
// a try of the worse width costs little. It needs some entries to say
// anything; one with none at all (the walk reading a huge directory) says
// nothing and is begun again.
constexpr uint64_t window_ns = 40 * 1000 * 1000;
constexpr unsigned long enough = 16;
// After a switch, what the other width had in flight is not measured.
constexpr uint64_t settle_ns = window_ns / 2;
// The least a try takes: what was in flight at each switch, the window of
// the try and the one after it, back at the width in use.
constexpr uint64_t try_ns = 2 * settle_ns + 2 * window_ns;
// A try begins once the run has spent this many times its cost at the
// width in use: tries take at most about a ninth of any run.
constexpr uint64_t pay_times = 8;
// One lane with less than half the lanes' pace has lost; with that little
// the lanes would have done at least twice enough entries.
constexpr uint64_t behind = 2;
// How far behind a width that lost can keep it from its next try: a
// change of load is still noticed.
constexpr uint64_t far_behind = 16;
// More than this many CPUs busy: the lanes are at work.
constexpr unsigned busy_milli = 1500;
// Waits, in windows. A run has 4 before its first try (the pacer's own
// start). After a try lost clearly, 16, then four times longer each time:
// over a network file system a try of one lane costs the lanes' head
// start, which a short run feels. After a try lost by little, 4: that is
// within the noise of a window. After a try won, the old width waits 16:
// the try showed it was worth little more than the new one, and on a
// path-based file system each try of the lanes costs a window at half the
// pace.
constexpr uint32_t first_hold = 16;
constexpr uint32_t won_hold = 16;
constexpr uint32_t close_hold = 4;
constexpr uint32_t longest_hold = 4096;

void begin(uint64_t t)
{
    P.winstart = t;
    P.wincpu = cpu_clock();
    P.windone = removed.load(std::memory_order_relaxed);
    P.widening = false;
    P.winload = 0;
}

// What the span of a window in a try lost: how much sooner the width in
// use would have removed as many entries.
uint64_t shortfall(uint64_t base, const paced &w)
{
    if (base == 0)
        return 0;
    uint64_t would = uint64_t(w.gone) * 1000000000u / base;
    return w.span > would ? w.span - would : 0;
}

// The pace at the width in use, over its last few windows by their spans:
// one window of a few tens of milliseconds may hold a lull or a burst.
void keep_pace(pool::pacer &g, const paced &w)
{
    g.egone = g.egone - g.egone / 4 + uint64_t(w.gone) * 256;
    g.espan = g.espan - g.espan / 4 + w.span;
    g.base = g.espan > 0 ? g.egone * (1000000000u / 256) / g.espan : w.pace;
}

// A try lost clearly: the next waits four times longer than the last.
void back_off(pool::pacer &g)
{
    g.backoff = g.backoff < first_hold ? first_hold : g.backoff * 4;
    if (g.backoff > longest_hold)
        g.backoff = longest_hold;
    g.hold = g.backoff;
}

// What the next try may cost, in ns of the run: what the last one lost,
// or at least what the pace seen allows. N workers at work are at most N
// times one lane's pace (each call takes at least as long as alone), so a
// try loses at most all but an Nth of its span; and one lane looks first
// once it has run a stretch of what waits for the lanes, at that pace.
uint64_t try_cost(const pool::pacer &g, const paced &w)
{
    uint64_t bound = 0;
    if (w.load > 1000 && w.pace > 0) {
        uint64_t each = uint64_t(w.load) * 1000000u / w.pace; // ns an entry takes a worker
        uint64_t look = uint64_t(w.first) * each;
        uint64_t span = try_ns + (look > window_ns ? look - window_ns : 0);
        bound = span / w.load * (w.load - 1000);
    }
    uint64_t cost = g.cost > bound ? g.cost : bound;
    // Many times as far behind as the other width was, the longer a try
    // of it waits: it wins only once the pace comes down to where it was.
    if (g.other > 0 && w.pace > g.other)
        cost = cost / g.other * (w.pace < g.other * far_behind ? w.pace : g.other * far_behind);
    return cost;
}

} // namespace

uint64_t (*pace_clock)() = monotonic;
uint64_t (*cpu_clock)() = process_cpu;
bool (*width_choice)(bool) = nullptr;

bool clearly_behind(uint64_t base, unsigned long done, uint64_t took)
{
    uint64_t expected = base * took / 1000000000u;
    return expected >= behind * enough && done * behind < expected;
}

void pace_judge(pool::pacer &g, const paced &w)
{
    uint64_t pace = w.pace;
    if (g.probing) {
        // The try is judged against the width in use on both sides of it:
        // a pace that drifts as the walk goes (deeper in a chain on a
        // path-based file system, every call costs more) then favours
        // neither.
        g.probing = false;
        g.confirming = true;
        g.tried = pace;
        g.other = pace;
        g.cost += shortfall(g.base, w);
        if (!g.solo && pace * behind < g.base) {
            // One lane is so far behind that no drift of the pace could
            // make it win: the lanes are back for good, and the window
            // after only counts what the try cost.
            g.decided = true;
            back_off(g);
        }
        return;
    }
    if (!g.confirming) {
        keep_pace(g, w);
        g.spent += w.span;
        if (g.hold > 0) {
            g.hold--;
        } else if ((g.solo || !w.busy) && g.spent / pay_times >= try_cost(g, w)) {
            g.probing = true;
            g.cost = 0;
        }
        return;
    }
    g.confirming = false;
    g.spent = 0;
    g.cost += shortfall(g.base, w);
    if (g.decided) {
        g.decided = false;
        keep_pace(g, w);
        return;
    }
    uint64_t base = (g.base + pace) / 2;
    // One lane is enough when it keeps within a twentieth of the lanes'
    // pace: they cost CPUs for nothing. Lanes back must pay by a tenth.
    bool won = g.solo ? g.tried * 10 >= base * 11 : g.tried * 20 >= base * 19;
    if (won) {
        g.solo = !g.solo;
        g.other = base;
        g.base = g.tried;
        g.egone = g.espan = 0;
        g.hold = won_hold;
        g.backoff = won_hold;
    } else if (g.tried * 5 >= base * 4 && g.tried * 5 <= base * 6) {
        // Lost by less than a fifth: within what the noise of a few
        // windows can do, so it is tried again soon.
        keep_pace(g, w);
        g.hold = close_hold;
    } else {
        keep_pace(g, w);
        back_off(g);
    }
}

// Narrowed, the workers finish what they have in hand and take no more;
// the last to finish puts the engine in one lane. Until then work waits on
// the ready list: the walk runs it only once it is the only thread at work,
// since its verbs let go of the lock when they run work at once, and a
// worker meanwhile could close the descriptor of a node the walk is about
// to stand in.
void go_solo(bool on)
{
    P.narrow.store(on, std::memory_order_relaxed);
    if (!on) {
        P.solo.store(false, std::memory_order_relaxed);
        return;
    }
    // Reads queued stay: the walk takes those it needs itself, and the
    // rest go with their directories. Giving them up here would close
    // descriptors, and the walk switches width in the middle of its verbs,
    // where a node about to become the one it stands in has none to spare.
    if (P.working == 0)
        P.solo.store(true, std::memory_order_relaxed);
}

void worked()
{
    if (--P.working == 0 && P.narrow.load(std::memory_order_relaxed)) {
        P.solo.store(true, std::memory_order_relaxed);
        progressed(); // the walk runs what waits
    }
}

void pace_tick()
{
    if (!staffed() || P.closing || halted())
        return;
    if (width_choice) {
        bool on = width_choice(P.narrow.load(std::memory_order_relaxed));
        if (on != P.narrow.load(std::memory_order_relaxed))
            go_solo(on);
        return;
    }
    uint64_t t = pace_clock();
    if (P.winstart == 0) {
        // The first window is not measured either: read-ahead begins with
        // a burst, the first levels of the tree at once.
        begin(t);
        P.settle = window_ns;
        P.spanstart = P.lasttick = t;
        P.spandone = P.windone;
        P.fullload = 0;
        return;
    }
    // How many workers are at work, between two looks: the walk passes
    // here often, and at least every wait.
    if (t > P.lasttick)
        P.winload += uint64_t(P.working) * (t - P.lasttick);
    P.lasttick = t;
    uint64_t took = t > P.winstart ? t - P.winstart : 0;
    bool narrow = P.narrow.load(std::memory_order_relaxed);
    if (P.settle) {
        // One lane is measured only once the lanes' head start is used up:
        // what workers still have in hand, and the listings they read
        // ahead, which make the walk's first entries cheap (over a network
        // file system, listings are the slow part), would credit one lane
        // with the lanes' work. The workers always finish; the listings
        // wait for the walk, which may be long in coming to them.
        // Back at all the workers, the lanes are measured once they are
        // about as wide as they were: they start again from nothing, and a
        // window of their first steps would favour one lane.
        bool held = narrow && !P.solo.load(std::memory_order_relaxed);
        bool head = narrow ? P.ahead > 0 : uint64_t(P.working) * 2000 < P.fullload;
        if (took >= P.settle && !held && (!head || took >= 4 * window_ns)) {
            P.settle = 0;
            begin(t);
        }
        return;
    }
    unsigned long done = removed.load(std::memory_order_relaxed) - P.windone;
    // A try of one lane is judged as soon as it has fallen clearly behind
    // what the lanes would have done by now, before its window is over.
    bool lost = narrow && P.pace.probing && clearly_behind(P.pace.base, done, took);
    if (!lost) {
        if (took < window_ns)
            return;
        if (done < enough && took < 4 * window_ns)
            return;
        if (done == 0 && !P.pace.probing) {
            begin(t);
            return;
        }
    }
    uint64_t cpu = cpu_clock() - P.wincpu;
    paced w;
    w.pace = took ? uint64_t(done) * 1000000000u / took : 0;
    w.span = t - P.spanstart;
    w.gone = removed.load(std::memory_order_relaxed) - P.spandone;
    w.load = took ? uint32_t(P.winload / (took / 1000 + 1)) : 0;
    w.first = P.nready > 0 ? batch / unsigned(P.lanes) : 0;
    w.busy = P.widening || cpu * 1000 >= uint64_t(busy_milli) * took;
    bool was = P.pace.solo != P.pace.probing;
    if (!was)
        P.fullload = w.load;
    pace_judge(P.pace, w);
    bool now = P.pace.solo != P.pace.probing;
    begin(t);
    P.spanstart = t;
    P.spandone = P.windone;
    if (now != was) {
        P.settle = settle_ns;
        go_solo(now);
    }
}

} // namespace engine
} // namespace posix
} // namespace plat
