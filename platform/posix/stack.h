// The recursion's own stack (stack.cpp).
#ifndef TREEAX_STACK_H
#define TREEAX_STACK_H

#include <stddef.h>

namespace plat {
namespace posix {

// deep() runs the remover on a fixed reservation of stack_default bytes;
// stack_margin of it is kept back for the deepest work one level does below
// the point where it decides to go one level further (the remover's frame, the backend's verbs, the C
// library, a signal frame, and all of that under AddressSanitizer).
constexpr size_t stack_default = size_t(256) << 20;
constexpr size_t stack_margin = size_t(256) << 10;

// False once the caller runs on the recursion's stack with less than
// stack_margin of it left: entering one more directory is then refused.
// True on any other thread, and when no deep() runs.
bool stack_room();

// For the tests only, to show a too-deep tree without building millions of
// levels: the size deep() reserves from now on; 0 puts back stack_default.
void stack_size_for_tests(size_t bytes);

// Runs fn(ctx) on a thread of its own with the recursion's stack; -1
// without calling fn when that stack or thread cannot be had.
int onstack(int (*fn)(void *), void *ctx);

} // namespace posix
} // namespace plat

#endif
