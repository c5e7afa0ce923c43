// Listings read from a directory the test makes up: what getdents64 hands
// out (inode numbers of any size, batches of any length, failures) is the
// test's, so the order a listing takes and what it keeps can be checked
// on cases no file system here would produce on demand.

#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dirio.h"

namespace {

namespace posix = plat::posix;

struct fake {
    uint64_t ino;
    std::string name;
};

// The directory getdents64 reads from, where it stands, and how it goes.
std::vector<fake> entries;
size_t cursor;
size_t most; // entries at most in one batch
int fail_after; // batches handed out before an EIO; -1 for none
int interrupt_at; // the batch that an EINTR comes before; -1 for none
int batches;

ssize_t made_up(int, void *buf, size_t len)
{
    if (batches == interrupt_at) {
        interrupt_at = -1;
        errno = EINTR;
        return -1;
    }
    if (fail_after >= 0 && batches >= fail_after) {
        errno = EIO;
        return -1;
    }
    batches++;
    char *out = static_cast<char *>(buf);
    size_t used = 0, k = 0;
    while (cursor < entries.size() && k < most) {
        const fake &f = entries[cursor];
        size_t reclen = (offsetof(struct dirent64, d_name) + f.name.size() + 1 + 7) & ~size_t(7);
        if (used + reclen > len)
            break;
        struct dirent64 *d = reinterpret_cast<struct dirent64 *>(out + used);
        d->d_ino = f.ino;
        d->d_off = static_cast<off_t>(cursor + 1);
        d->d_reclen = static_cast<unsigned short>(reclen);
        d->d_type = DT_REG;
        memcpy(out + used + offsetof(struct dirent64, d_name), f.name.c_str(), f.name.size() + 1);
        used += reclen;
        cursor++;
        k++;
    }
    return static_cast<ssize_t>(used);
}

class MadeUp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        entries.clear();
        cursor = 0;
        most = 1000;
        fail_after = interrupt_at = -1;
        batches = 0;
        posix::sys_getdents64 = made_up;
    }
    void TearDown() override { posix::sys_getdents64 = ::getdents64; }

    // Reads the made-up directory; the entries of the listing, in order.
    static bool read(std::vector<fake> *got)
    {
        posix::listing l;
        if (!posix::read_listing(-1, &l))
            return false;
        std::vector<fake> byname;
        for (const fake &f : entries)
            byname.push_back(f);
        std::sort(byname.begin(), byname.end(), [](const fake &a, const fake &b) { return a.name < b.name; });
        posix::lentry e;
        for (uint32_t pos = 0; posix::next_entry(l, pos, &e); pos = e.next) {
            EXPECT_EQ(e.type, DT_REG) << e.name;
            auto it = std::lower_bound(byname.begin(), byname.end(), std::string(e.name),
                                       [](const fake &a, const std::string &n) { return a.name < n; });
            EXPECT_TRUE(it != byname.end() && it->name == e.name) << e.name;
            got->push_back(it != byname.end() ? *it : fake{0, e.name});
        }
        free(l.buf);
        return true;
    }
};

bool same_names(const std::vector<fake> &a, const std::vector<fake> &b)
{
    std::vector<std::string> x, y;
    for (const fake &f : a)
        x.push_back(f.name);
    for (const fake &f : b)
        y.push_back(f.name);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    return x == y;
}

bool by_inode(const std::vector<fake> &v)
{
    return std::is_sorted(v.begin(), v.end(), [](const fake &a, const fake &b) { return a.ino < b.ino; });
}

bool in_order(const std::vector<fake> &got, const std::vector<fake> &want)
{
    if (got.size() != want.size())
        return false;
    for (size_t i = 0; i < got.size(); i++)
        if (got[i].name != want[i].name)
            return false;
    return true;
}

// The inode numbers of n entries, in the order the directory lists them.
enum shape {
    UP,        // as made, on tmpfs
    DOWN,      // newest first
    HASHED,    // scattered over a small table, as ext4 lists them
    WIDE64,    // scattered over all 64 bits, far apart and near the top
    LINKED,    // scattered, every inode listed twice (hard links)
    UP_THEN_HASHED,
    HASHED_THEN_UP,
};

std::vector<uint64_t> inodes(shape s, size_t n)
{
    std::mt19937_64 rng(7);
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = 12 + i;
    switch (s) {
    case UP:
        break;
    case DOWN:
        std::reverse(v.begin(), v.end());
        break;
    case HASHED:
        std::shuffle(v.begin(), v.end(), rng);
        break;
    case WIDE64:
        for (size_t i = 0; i < n; i++)
            v[i] = i % 3 == 0 ? UINT64_MAX - i : rng();
        std::shuffle(v.begin(), v.end(), rng);
        break;
    case LINKED:
        for (size_t i = 0; i < n; i++)
            v[i] = 12 + i / 2;
        std::shuffle(v.begin(), v.end(), rng);
        break;
    case UP_THEN_HASHED:
        std::shuffle(v.begin() + static_cast<ptrdiff_t>(n / 2), v.end(), rng);
        break;
    case HASHED_THEN_UP:
        std::shuffle(v.begin(), v.begin() + static_cast<ptrdiff_t>(n / 2), rng);
        break;
    }
    return v;
}

void make(shape s, size_t n)
{
    std::vector<uint64_t> ino = inodes(s, n);
    for (size_t i = 0; i < n; i++) {
        // Names of every length a directory may hold, the longest included.
        std::string name = "e" + std::to_string(i) + "_";
        name.append(i % 97 == 0 ? 255 - name.size() : i % 13, 'x');
        entries.push_back(fake{ino[i], name});
    }
}

TEST_F(MadeUp, ALargeScatteredDirectoryIsListedWholeInInodeOrder)
{
    const size_t big = 3 * posix::inode_order_from;
    const struct {
        shape s;
        size_t n;
        size_t batch;
        bool sorted; // else in the directory's own order
    } cases[] = {
        {HASHED, big, 1000, true},
        {HASHED, big, 1, true},
        {HASHED, posix::inode_order_from, 333, true},
        {HASHED, posix::inode_order_from - 1, 1000, false},
        {WIDE64, big, 700, true},
        {LINKED, big, 1000, true},
        {UP, big, 1000, false},
        {DOWN, big, 1000, false},
        // The first entries decide: a directory that begins in the order
        // its entries were made keeps its order.
        {UP_THEN_HASHED, big, 1000, false},
        {HASHED_THEN_UP, big, 1000, true},
    };
    for (const auto &c : cases) {
        SetUp();
        make(c.s, c.n);
        most = c.batch;
        std::vector<fake> got;
        ASSERT_TRUE(read(&got)) << c.s << " " << c.n;
        EXPECT_EQ(got.size(), c.n) << c.s << " " << c.n;
        EXPECT_TRUE(same_names(got, entries)) << c.s << " " << c.n;
        if (c.sorted) {
            EXPECT_TRUE(by_inode(got)) << c.s << " " << c.n << " " << c.batch;
        } else {
            EXPECT_TRUE(in_order(got, entries)) << c.s << " " << c.n << " " << c.batch;
        }
    }
}

TEST_F(MadeUp, AReadThatFailsPartwayGivesNoListing)
{
    // Before the order is decided, and after, when the entries are kept
    // by inode number; an interrupted call is only made again.
    const struct {
        shape s;
        int fail_after;
        int interrupt_at;
        bool ok;
    } cases[] = {
        {HASHED, 2, -1, false},
        {HASHED, 25, -1, false},
        {UP, 25, -1, false},
        {HASHED, 0, -1, false},
        {HASHED, -1, 0, true},
        {HASHED, -1, 20, true},
        {UP, -1, 20, true},
    };
    for (const auto &c : cases) {
        SetUp();
        make(c.s, 3 * posix::inode_order_from);
        fail_after = c.fail_after;
        interrupt_at = c.interrupt_at;
        std::vector<fake> got;
        EXPECT_EQ(read(&got), c.ok) << c.s << " " << c.fail_after << " " << c.interrupt_at;
        if (c.ok) {
            EXPECT_TRUE(same_names(got, entries));
        }
    }
}

TEST_F(MadeUp, ADirectoryWithNothingInItGivesNoListing)
{
    std::vector<fake> got;
    EXPECT_FALSE(read(&got));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The backend's threads share malloc's main arena: threads that allocate
// at the same time, as workers reading listings do, take their memory
// from the process's heap rather than from a heap each of their own.
// Under a sanitizer its own allocator stands in for malloc's.
TEST(Arenas, ThreadsThatAllocateAtOnceTakeFromTheProcessHeap)
{
    constexpr int n = 8;
    struct shared {
        pthread_barrier_t all;
        void *got[n];
        int next = 0;
    } sh;
    pthread_barrier_init(&sh.all, nullptr, n);
    pthread_t t[n];
    auto body = [](void *p) -> void * {
        shared *s = static_cast<shared *>(p);
        pthread_barrier_wait(&s->all);
        void *m = malloc(50 * 1024);
        pthread_barrier_wait(&s->all);
        s->got[__atomic_fetch_add(&s->next, 1, __ATOMIC_RELAXED)] = m;
        return nullptr;
    };
    for (pthread_t &th : t)
        ASSERT_EQ(pthread_create(&th, nullptr, body, &sh), 0);
    for (pthread_t &th : t)
        pthread_join(th, nullptr);
    pthread_barrier_destroy(&sh.all);

    uintptr_t lo = 0, hi = 0;
    FILE *maps = fopen("/proc/self/maps", "re");
    ASSERT_NE(maps, nullptr);
    char line[512];
    while (fgets(line, sizeof line, maps)) {
        if (strstr(line, "[heap]")) {
            ASSERT_EQ(sscanf(line, "%lx-%lx", &lo, &hi), 2);
        }
    }
    fclose(maps);
    ASSERT_LT(lo, hi) << "no [heap] in /proc/self/maps";
    for (void *m : sh.got) {
        uintptr_t a = reinterpret_cast<uintptr_t>(m);
        EXPECT_TRUE(a >= lo && a < hi) << m;
        free(m);
    }
}
#endif

} // namespace
