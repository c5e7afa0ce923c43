// The deletion engine of the POSIX backend: the walk's one way through the
// tree, by directory descriptors, and the pool that does its deletions.
//
// The walk stands in one node at a time, and the engine knows which: every
// verb names the node it acts on, and a verb on any other node is refused.
// A node is a directory held by a descriptor, with its listing read whole
// and a cursor of its own over it. Everything the walk does inside the
// tree names a node, never a path:
//
//  - root() makes the target, just entered, the node the walk stands in;
//  - open(n) reads n's listing (or takes what a worker read ahead) and puts
//    its cursor at the start: once per node, since the listing it hands out
//    is the one the marks are written into;
//  - next(n, &it) hands out the next entry of that listing, in order, and
//    the cursor keeps who that entry was found to be;
//  - enter(n), unlink(n) act on the entry handed out last by n's cursor,
//    and only once: entering takes a directory that still is, by identity,
//    the one the cursor handed out; unlinking marks the entry for removal;
//  - step_out(n) goes back to n's parent, which ".." of n must still be.
//    n is then the node just left: rmdir(n) says it goes, once everything
//    beneath it is done; release(n), or any other verb, that it stays;
//  - the target is a root node, which the walk leaves with leave_root();
//    its own removal is the walk's, after finish() has waited for all the
//    work beneath it. rmdir() and release() never apply to a root.
//
// The engine owns every node: the walk keeps none across reset() or end(),
// and tells a node it handed out before from a new one by its serial.
//
// With workers, marks are gathered in batches and done by the pool; with
// none (one CPU, no thread to be had, a descriptor budget too small to
// share), the same marks are done at once, on the walk's thread, in the
// order the entries were handed out. Either way a directory is removed only
// after everything beneath it, and each batch in a directory first checks
// that its ".." is still the parent the walk knows: a directory moved out
// of the tree stops the whole removal.
#ifndef TREEAX_ENGINE_H
#define TREEAX_ENGINE_H

#include "dirio.h"

namespace plat {
namespace posix {
namespace engine {

struct dnode;

// What a cursor hands out. name points into the node's listing and stays
// valid while the node lives. For a directory other than "." and ".." (or
// an entry whose type the directory did not record) the entry was looked
// at, now or by the worker that read it ahead: looked is true and id and
// mode say what was found.
struct item {
    const char *name;
    bool looked; // id and mode hold
    dirmark id;
    unsigned mode;
};

// Marks gathered in one directory before they go to the workers, and the
// deletions a worker makes in a directory between two checks of its "..".
constexpr unsigned batch = 128;

// Where deletions go: a test may watch or delay them.
extern int (*sys_unlinkat)(int dirfd, const char *name, int flags);

// Starts the pool with up to workers threads (fewer when no more can be
// had, none at all on 0) and a budget of descriptors for everything it
// holds. Each worker starts when there is work for it. Returns the number
// of workers the pool may start.
int start(int workers, int budget);
// Waits for the workers to quit and lets go of every node.
void end();
// Lets go of every node once no thread works on one: a new walk begins.
// Work queued goes on to its end first, unless the removal was stopped.
void reset();

// For tests: while set, the pool wakes no worker for new work, as if every
// wake-up were lost; what is queued must still get done.
extern bool lose_wakeups;

// The target, just entered through fd: the engine owns fd from here, and
// the walk stands in it. up is who its ".." must be. Null (fd closed) when
// the walk already stands inside a tree.
dnode *root(int fd, bool readable, const dirmark &id, const dirmark &up);
int fd(const dnode *n);
dirmark id(const dnode *n);
uint64_t serial(const dnode *n);

// Where the walk stands: null outside the tree. And the node it stepped
// out of last, while no verb has said what becomes of it.
dnode *here();
dnode *left();
bool isroot(const dnode *n);
// The walk acts on its own outside the tree: the node just left, if any,
// stays, and what it held is let go of before the walk takes more.
void settle();

int open(dnode *n);
int next(dnode *n, item *it);
dnode *enter(dnode *n);
int unlink(dnode *n);
// The entry n's cursor handed out last and not yet acted on, when it is
// called name; else null.
const item *last(const dnode *n, const char *name);

dnode *step_out(dnode *n);
// True when n is the node just left and the entry name of its parent's
// listing.
bool named(const dnode *n, const char *name);
int rmdir(dnode *n);
int release(dnode *n);

// The walk steps out of the root: 0 when ".." of it is still who it was
// told; otherwise the removal stops.
int leave_root(dnode *root);
// Waits until everything beneath the root, just left, is done and lets go
// of it. On 0 the root's descriptor is handed to the caller in *fd, so that
// its own removal can be proved; -1 when the removal was stopped.
int finish(dnode *root, int *fd);

// What the engine holds now, for tests.
struct census {
    int fds, peak_fds, nodes;
};
census counts();

} // namespace engine
} // namespace posix
} // namespace plat

#endif
