// The stack the recursion runs on: the tree's depth decides how deep the
// tool's remover recurses, far beyond what a thread's default stack holds.

#include "platform.h"
#include "posix.h"

#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

namespace plat {
namespace {

struct deepcall {
    int (*fn)(const char *);
    const char *arg;
    int result;
};

void *deeprun(void *p)
{
    deepcall *c = static_cast<deepcall *>(p);
    c->result = c->fn(c->arg);
    return nullptr;
}

} // namespace

namespace {

int deep_stack(int (*fn)(const char *), const char *arg)
{
    // Reserve address space generously and let the kernel commit pages only
    // as the recursion touches them. Under AddressSanitizer the reservation
    // stays smaller: it shadows the whole of a thread's stack.
#if defined(__SANITIZE_ADDRESS__)
    size_t size = size_t(1) << 30;
#else
    size_t size = sizeof(void *) >= 8 ? size_t(16) << 30 : size_t(1) << 30;
#endif
    const size_t floor = size_t(64) << 20;
    void *stack = MAP_FAILED;
    for (; size >= floor; size /= 2) {
        stack = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
        if (stack != MAP_FAILED)
            break;
    }
    if (stack == MAP_FAILED)
        return fn(arg);
    long page = sysconf(_SC_PAGESIZE);
    mprotect(stack, static_cast<size_t>(page), PROT_NONE); // overflow faults instead of corrupting

    deepcall call{fn, arg, -1};
    pthread_attr_t attr;
    pthread_t th;
    bool ran = false;
    if (pthread_attr_init(&attr) == 0) {
        if (pthread_attr_setstack(&attr, stack, size) == 0 && pthread_create(&th, &attr, deeprun, &call) == 0) {
            pthread_join(th, nullptr);
            ran = true;
        }
        pthread_attr_destroy(&attr);
    }
    munmap(stack, size);
    return ran ? call.result : fn(arg);
}

} // namespace

int deep(int (*fn)(const char *), const char *arg)
{
    posix::progress_begin();
    int rc = deep_stack(fn, arg);
    posix::progress_end();
    return rc;
}

} // namespace plat
