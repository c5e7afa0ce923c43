// What the parts of the deletion engine share: the node, the pool's state
// and the lock, and the calls each part makes into the others. The parts:
// the node verbs the walk calls (engine_verbs.cpp), the pool that runs the
// deletions (engine_pool.cpp), read-ahead (engine_ahead.cpp) and the
// descriptor budget (engine_budget.cpp). Nothing here is for the walk.
#ifndef TREEAX_ENGINE_INTERNAL_H
#define TREEAX_ENGINE_INTERNAL_H

#include "engine.h"
#include "signals.h"

#include <pthread.h>
#include <stdint.h>

#include <atomic>

namespace plat {
namespace posix {
namespace engine {

// What the walk asked for an entry, written over its type byte.
enum : unsigned char { MARK_UNLINK = 0xF0, MARK_RMDIR = 0xF1 };

// A subdirectory's read-ahead, from the parent's listing to the walk.
enum { R_NONE, R_QUEUED, R_READING, R_READY, R_FAILED };

constexpr uint32_t NONE = UINT32_MAX;

// Subdirectories read ahead of the walk's cursor in one directory.
constexpr int window = 16;

// Runners that may share one directory's deletions. Each takes a batch
// divided by the lanes at a time: between two checks of a directory's "..",
// all its runners together delete at most one batch. Eight: a directory of
// large files gains up to there (each runner frees its own file's pages),
// and more gained nothing, even at fifteen CPUs.
constexpr int lanes_max = 8;

inline bool halted() { return stopping(); }

// One directory the engine holds: on the walk's path, read ahead, or with
// work still in flight. A chain keeps one per level, so it stays small;
// what the walk's cursor handed out last is kept once, in the pool, since
// only the node the walk stands in has one.
struct dnode {
    dnode *parent = nullptr; // its ".." must be this one (a root's: rootup)
    uint64_t serial = 0;     // never the same for two nodes of one process
    dirmark id{};
    // The listing's tail padding holds at: a chain pays each word per level.
    [[no_unique_address]] listing list;
    uint32_t at = NONE; // its entry in the parent's listing; NONE for a root
    dnode *kids = nullptr, *sib = nullptr; // records, in listing order
    // On the read list or the ready list; on a parent's late list, or on
    // the list of nodes to free, once nothing is left of it.
    dnode *qprev = nullptr, *qnext = nullptr;
    dnode *aprev = nullptr, *anext = nullptr; // every live node
    dnode *late = nullptr; // children whose rmdir waits for a run of this one
    uint64_t since = 0;    // when the deletions counted at this width began

    int fd = -1;
    // The cursor: the next entry to hand out.
    uint32_t pos = 0;
    uint32_t scan = 0; // read-ahead records exist for subdirectories before this

    // Deletions: marked entries below pub are handed over, those below
    // claim are in a runner's hands or finished. marks and markend are the
    // walk's own. Several runners may share a node, each its own stretch.
    uint32_t pub = 0, claim = 0, marks = 0, markend = 0;
    // How many runners it may have, learnt from how fast its deletions go
    // at each width: it doubles while the runners added pay.
    uint32_t counted = 0;
    uint32_t below = 0; // deletions per second at the width it came from
    uint8_t width = 1;
    uint8_t cooldown = 0; // paces to count before the next try wider
    uint8_t running = 0;  // runners at work in it, lanes_max at most
    uint8_t nkids = 0;    // records, window at most
    uint16_t mode = 0;    // a record's: what read-ahead found
    uint16_t sincecheck = batch + 1; // deletions since its ".." was proved: due at once
    // A listing this small lives here: a chain's levels then cost one
    // allocation each, not two.
    char small[24];

    // What keeps the node: the walk's hold, each live child or record, and
    // queued work. At zero everything beneath it is over.
    int refs = 0;
    // What needs its descriptor: queued work, children whose rmdir waits
    // for their own work, reads of its subdirectories, a record's hold,
    // its proof in place while it waits for one and each prover's.
    int fdneed = 0;
    std::atomic<uint8_t> state{R_NONE}; // written under the lock; READY may be read without

    bool readable = true;
    bool keep = false;   // a root: its descriptor goes to the walk at the end
    bool opened = false; // its listing is being handed out
    bool queued = false; // it has work handed over: on the ready list or running
    bool onready = false;
    bool onpath = false; // the walk stands in it or beneath it
    bool wantrm = false; // remove it once everything beneath is done
    bool dropped = false; // a read in flight that nobody wants any more
    bool cleared = false; // proved in place since entered, and so is every node above it
    bool fragile = false; // the next pace that does not pay narrows it
    uint8_t rest = 0;     // paces before a width that lost is tried again

    const char *name() const { return parent->list.buf + at + 1; }
};

#if defined(__x86_64__) || defined(__aarch64__)
// What a level of a chain costs; a field that grows it should be worth that.
static_assert(sizeof(dnode) == 208, "a node grew");
#endif

struct pool {
    // The lock (0 free, 1 held, 2 held and someone may sleep on it), and
    // what sleepers wait on: each a line of its own, so that a thread
    // waiting for the lock does not pull away the lines its holder writes.
    alignas(64) std::atomic<uint32_t> mu{0};
    std::atomic<int> walkwants{0}; // the walk waits for the lock: it goes first
    alignas(64) std::atomic<uint32_t> work{0}; // workers wait here
    std::atomic<uint32_t> progress{0};         // the walk waits here
    alignas(64) pthread_t *threads = nullptr;
    // Workers asked for: each starts only when work waits that no thread
    // awake will take, so a small tree never pays for threads it does not
    // use. Lowered to what started when no more can be had.
    std::atomic<int> want{0};
    int nthreads = 0; // started, each in threads[]
    int starting = 0; // being started outside the lock
    bool quit = false;
    bool closing = false; // reset() lets everything go: nothing new is read
    dnode *ready = nullptr, *readytail = nullptr; // FIFO by qnext
    dnode *reads = nullptr;                       // LIFO, doubly linked
    int fds = 0, peak = 0, budget = 64;
    int lanes = 1; // runners one directory may have at once
    int busy = 0;   // nodes queued or running, and reads in flight
    int inhand = 0; // nodes and reads a thread works on outside the lock
    int nready = 0, nreads = 0; // lengths of the ready list and the read list
    int sleeping = 0;           // workers waiting for work
    int walkwaits = 0;          // the walk waits for progress
    int spinning = 0;           // a worker looking out for work before it sleeps
    std::atomic<int> pending{0}; // nready + nreads, for the one looking out
    size_t ahead = 0, aheadcap = size_t(4) << 20; // listing bytes read ahead, not yet taken
    dnode *all = nullptr;
    int nodes = 0;
    uint64_t serials = 0;
    dnode *root = nullptr;
    bool rootdone = false;
    int rootfd = -1;
    // Where the walk stands, and the node it just stepped out of until its
    // next verb says what becomes of it. Written by the walk under the
    // lock; the walk alone reads them without it.
    dnode *here = nullptr;
    dnode *left = nullptr;
    // The entry the cursor of here handed out last, while nothing has acted
    // on it yet, and what was found for it.
    uint32_t last = NONE, lastnext = 0;
    item lastitem{};
    // That entry, a directory, opened as it was handed out (and counted in
    // fds): what entering it takes. -1 when it was looked up instead.
    int lastfd = -1;
    dirmark rootup{}; // who ".." of the root must be
    // The whole engine's width. Narrowed, no worker takes more work and
    // nothing more is read ahead; once no worker has any in hand the engine
    // is in one lane (solo): the walk does each mark at once, as without
    // workers, the only thread at work. Written under the lock; the walk
    // reads them without.
    std::atomic<bool> narrow{false}, solo{false};
    int working = 0; // workers with work in hand
    struct pacer {
        bool solo = false;    // the width in use
        bool probing = false; // this window tries the other one
        bool confirming = false; // this one is back at the width in use, after a try
        bool decided = false; // and the try was judged already
        uint32_t hold = 4;    // windows at the width in use before the next try
        uint32_t backoff = 0; // the hold after a try the width in use won
        uint64_t base = 0;    // entries a second at the width in use, in its last few windows
        uint64_t egone = 0, espan = 0; // and what it is taken from: 256ths of entries and ns, the older less
        uint64_t tried = 0;   // and in the try
        uint64_t spent = 0;   // ns at the width in use since the start or the last try
        uint64_t cost = 0;    // ns the last try lost, or the one going on so far
        uint64_t other = 0;   // entries a second at the other width, when last seen
    } pace;
    // The window being measured.
    uint64_t winstart = 0, wincpu = 0;
    unsigned long windone = 0;
    uint64_t settle = 0; // not measured, from winstart: the start, or what was in flight at a switch
    uint64_t spanstart = 0; // when the last window was judged: its span begins there
    unsigned long spandone = 0; // and the entries removed by then
    uint64_t lasttick = 0;  // the pacer's last look
    uint64_t winload = 0;   // workers with work in hand, times ns, over the window
    uint64_t fullload = 0;  // and on average in the last window at all the workers, in thousandths
    bool widening = false; // in this window a directory's lanes could still grow
    // Wake-ups, each a system call, made only where they wake someone:
    // sleeping workers already woken and not yet back at work are not
    // woken again, nor is the walk before it has looked and slept again.
    int waking = 0;
    bool told = false;
    bool draining = false; // the walk runs queued work itself, in drain()
};

extern pool P;

// What a thread let go of under the lock is closed and freed after it, so
// that the lock is held for bookkeeping only.
struct chores {
    int fds[64];
    int nfds = 0;
    dnode *nodes = nullptr;
    int wakes = 0; // workers to wake
    int spawns = 0; // workers to start
    bool worker = false;
    bool tell = false; // the walk waits for what changed
};
extern thread_local chores mine;

static_assert(lanes_max < 256 && window < 256, "counted in a byte");

// The pool (engine_pool.cpp).
void lock();
void unlock();
struct locked {
    locked() { lock(); }
    ~locked() { unlock(); }
};
void progressed();
void wait_progress();
dnode *make();
void enlist(dnode *n, dnode *parent);
void unref(dnode *n);
void wake();
void publish(dnode *n);
void counted();
bool in_place(dnode *n);
// n's listing from here is l, which it owns.
void keep_listing(dnode *n, const listing &l);
// A pace of n's deletions (per second) at its width, of lanes at most:
// the width it goes on with.
void judge(dnode *n, uint64_t pace, int lanes);
// n's descriptor goes to the closing list.
void defer_close(int fd);

// Read-ahead (engine_ahead.cpp).
void topup(dnode *n);
void boost(dnode *n);
void do_read(dnode *r);
void drop(dnode *r);
void drop_kids(dnode *n);
dnode *pop_kid(dnode *n);
void push_read(dnode *r);
void unlink_read(dnode *r);
bool ahead(dnode *n, uint32_t at, unsigned *mode, dirmark *id);
// Reads not begun are given up: they hold nothing yet.
void give_up_reads();

// The whole engine's width (engine_pace.cpp). Whether marks go to the
// workers, or are done at once by the walk.
inline bool staffed() { return P.want.load(std::memory_order_relaxed) > 0; }
inline bool pooled() { return staffed() && !P.solo.load(std::memory_order_relaxed); }
// What one window showed the pacer.
struct paced {
    uint64_t pace; // entries a second
    uint64_t span; // ns since the window before it was judged: what was not measured, and it
    unsigned long gone; // entries removed in the span
    uint32_t load; // workers with work in hand in it on average, in thousandths
    uint32_t first; // entries waiting for the lanes that one lane would run before its first look
    bool busy;     // the lanes were seen at work: CPUs busy, or a directory's width still learnt
};
// One window judged: the width for the next is g.solo, or the other one
// while g.probing.
void pace_judge(pool::pacer &g, const paced &w);
// Whether a try of one lane that has done so many entries in so long is
// behind the lanes' pace so clearly that it is lost already.
bool clearly_behind(uint64_t base, unsigned long done, uint64_t took);
// Measures the pace where the walk passes (with the lock held), and
// switches width when the measurements say so.
void pace_tick();
// Switches width, on the walk's thread, with the lock held.
void go_solo(bool on);
// A worker has ended what it had in hand.
void worked();
// What the pace is measured by: tests may put other clocks in.
extern uint64_t (*pace_clock)();
extern uint64_t (*cpu_clock)();
// For tests: when set, it chooses the width at each of the walk's passes
// instead of the pace (true for one lane).
extern bool (*width_choice)(bool solo);
// Runs the queued work now, on the walk's thread (engine_pool.cpp).
void drain();

// The descriptor budget (engine_budget.cpp).
void gotfd();
void closefd(dnode *n);
void maybe_close(dnode *n);
bool may_read();
int open_for_walk(dnode *near, int dirfd, const char *name, bool *readable);
void keep_budget(dnode *n);
// The walk's path back up keeps to its share while work in flight gives
// descriptors back.
void wait_for_room();

// Proofs in place (engine_verbs.cpp). With workers, the walk enters a
// directory read ahead without a look of its own, and steps out of one
// with marks to hand over without proving its "..": no deletion in a node
// goes until it, and every node above it, has been proved in place since
// the walk entered it, and a node the walk stepped out of is proved again
// by a run that starts after the step. Until then a node is not cleared,
// and holds its descriptor.
// At most unproved_max nodes above the walk wait for their proof: past
// that (or past the descriptor budget) the walk proves them itself.
constexpr int unproved_max = 16;
struct proof {
    struct step {
        dnode *n;
        int fd;
        dirmark up; // who ".." of n must be
    } chain[unproved_max];
    int count = 0;
    bool cut = false; // more waited above than the chain holds
    // With the lock held: n and the nodes above it not yet cleared, from
    // the top down, each held open for the proof.
    void gather(dnode *n);
    // Without the lock: each ".." still the parent, from the top down.
    bool prove() const;
    // With the lock held, after prove(): the nodes proved are cleared, and
    // every hold is let go of.
    void settle(bool proved);
};

} // namespace engine
} // namespace posix
} // namespace plat

#endif
