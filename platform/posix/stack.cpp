// The stack the recursion runs on: the tree's depth decides how deep the
// tool's remover recurses, far beyond what a thread's default stack holds.
//
// The size is fixed, so that the limit is one that can be stated and one
// that does not depend on what the address space happens to allow: a
// reservation that takes whatever it can get leaves the rest of the process
// short, and a fallback to the caller's own stack crashes partway through.
// Pages are committed only as the recursion touches them (MAP_NORESERVE;
// under strict overcommit the kernel still counts the whole reservation).
// Every level asks stack_room() before it enters a directory, so a tree
// deeper than the stack holds ends as a partial removal, never as a crash.

#include "platform.h"
#include "stack.h"

#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

namespace plat {
namespace posix {
namespace {

size_t reserve = stack_default;

// The recursion's thread and the workers allocate little and briefly
// (listings, blocks of nodes), so they share the process's one malloc
// arena: an arena of their own each keeps what it once held for nobody
// else, up to a megabyte more on a tree of many small directories, for no
// gain in speed. malloc reads the limit when it makes its first arena
// beyond the main one, so it is set before main, with no thread yet.
__attribute__((constructor)) void one_arena() { mallopt(M_ARENA_MAX, 1); }

// The usable part of the running recursion's stack, 0 when none runs.
uintptr_t stack_lo = 0, stack_hi = 0;

} // namespace

bool stack_room()
{
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here < stack_lo || here >= stack_hi)
        return true; // not on the recursion's stack
    return here - stack_lo >= stack_margin;
}

void stack_size_for_tests(size_t bytes) { reserve = bytes ? bytes : stack_default; }



int onstack(int (*fn)(void *), void *ctx)
{
    size_t size = reserve;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size < page + stack_margin + PTHREAD_STACK_MIN)
        return -1;
    void *stack =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return -1;
    // The lowest page faults instead of letting an overrun corrupt whatever
    // lies below; stack_room() keeps the recursion well above it.
    if (mprotect(stack, page, PROT_NONE) != 0) {
        munmap(stack, size);
        return -1;
    }

    struct call {
        int (*fn)(void *);
        void *ctx;
        int result;
    } c{fn, ctx, -1};
    auto body = [](void *p) -> void * {
        call *c = static_cast<call *>(p);
        c->result = c->fn(c->ctx);
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_t th;
    bool ran = false;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstack(&attr, stack, size) == 0) {
            stack_lo = reinterpret_cast<uintptr_t>(stack) + page;
            stack_hi = reinterpret_cast<uintptr_t>(stack) + size;
            if (pthread_create(&th, &attr, body, &c) == 0) {
                pthread_join(th, nullptr);
                ran = true;
            }
            stack_lo = stack_hi = 0;
        }
        pthread_attr_destroy(&attr);
    }
    munmap(stack, size);
    return ran ? c.result : -1;
}

} // namespace posix
} // namespace plat
