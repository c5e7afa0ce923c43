// The walk's verbs called in orders the tool never uses, under wine, on a
// small tree of its own in the prefix's temporary directory: what the walk
// must refuse inside the tree, what stopping it leaves possible, and that
// a directory moved up deep down always goes back.
#include "platform.h"
#include "backend.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

using plat::ffblk;
using plat::dirmark;
using plat::G_OK;
using plat::findfirst;
using plat::findnext;
using plat::findclose;
using plat::chdir;
using plat::rmdir;
using plat::getcwd;
using plat::guard;
using plat::mark;
using plat::same;
namespace win = plat::win;

namespace {

wchar_t base[MAX_PATH];
char saved[4096];
int failures = 0;

void check(bool ok, const char *test, const char *what)
{
    if (!ok) {
        printf("FAIL %s: %s\n", test, what);
        failures++;
    }
}

void put(const wchar_t *rel, bool directory)
{
    wchar_t p[MAX_PATH];
    swprintf(p, MAX_PATH, L"%ls\\%ls", base, rel);
    if (directory) {
        CreateDirectoryW(p, nullptr);
        return;
    }
    HANDLE h = CreateFileW(p, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(h);
}

bool there(const wchar_t *rel)
{
    wchar_t p[MAX_PATH];
    swprintf(p, MAX_PATH, L"%ls\\%ls", base, rel);
    return GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES;
}

// A fresh tree, and the walk standing in zok as the tool puts it there.
bool inzok(const char *test)
{
    static int n = 0;
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    swprintf(base, MAX_PATH, L"%lswalk%d", tmp, n++);
    CreateDirectoryW(base, nullptr);
    put(L"zok", true);
    put(L"zok\\a.txt", false);
    put(L"zok\\sub", true);
    put(L"zok\\sub\\b.txt", false);
    SetCurrentDirectoryW(base);
    ffblk rec;
    dirmark m;
    bool ok = getcwd(saved, sizeof saved) && findfirst("zok", &rec, 0xFF) == 0 && guard("zok", &rec) == G_OK &&
              chdir("zok") == 0 && mark(&m) == 0 && chdir("..") == 0 && same("zok", &rec, &m) == 0 &&
              chdir("zok") == 0;
    check(ok, test, "the walk reaches the target");
    return ok;
}

// Runs one enumeration to its end; how many entries it delivered.
int listall()
{
    ffblk rec;
    int n = 0;
    for (int done = findfirst("*.*", &rec, 0xFF); !done; done = findnext(&rec))
        n++;
    return n;
}

void second_enumeration()
{
    const char *t = "a directory inside the tree is enumerated once";
    if (!inzok(t))
        return;
    check(listall() == 4, t, "the first enumeration delivers . .. a.txt sub");
    ffblk rec;
    check(findfirst("*.*", &rec, 0xFF) != 0, t, "a second one after the first ended is refused");
    check(chdir(saved) == 0, t, "the restore");

    t = "a second enumeration beside an open one is refused";
    if (!inzok(t))
        return;
    ffblk first, second;
    check(findfirst("*.*", &first, 0xFF) == 0, t, "the first starts");
    check(findfirst("*.*", &second, 0xFF) != 0, t, "the second is refused");
    check(findnext(&first) == 0, t, "the first goes on");
    findclose(&first);
    check(chdir(saved) == 0, t, "the restore");
}

void literal_inside()
{
    const char *t = "a literal name inside the tree is refused";
    if (!inzok(t))
        return;
    ffblk rec;
    check(findfirst("a.txt", &rec, 0xFF) != 0, t, "before the enumeration");
    check(findfirst("sub", &rec, 0xFF) != 0, t, "a directory before the enumeration");
    check(plat::unlink("a.txt") != 0 && chdir("sub") != 0, t, "nothing was handed out, so nothing acts");
    listall();
    check(findfirst("a.txt", &rec, 0xFF) != 0, t, "after the enumeration");
    check(chdir(saved) == 0, t, "the restore");
    check(there(L"zok\\a.txt") && there(L"zok\\sub\\b.txt"), t, "nothing is deleted");

    t = "outside the tree a name is looked up as it stands";
    if (!inzok(t))
        return;
    check(chdir(saved) == 0 && getcwd(saved, sizeof saved) != nullptr, t, "a new walk at the base");
    check(findfirst("zok", &rec, 0xFF) == 0 && findfirst("zok\\a.txt", &rec, 0xFF) == 0, t, "found");
}

// Hands out name from the directory the walk stands in.
bool handout(const char *name, ffblk *rec)
{
    for (int done = findfirst("*.*", rec, 0xFF); !done; done = findnext(rec))
        if (strcmp(rec->ff_name, name) == 0)
            return true;
    return false;
}

void stopped_by_a_signal()
{
    const char *t = "a signal stops every verb but the restore";
    if (!inzok(t))
        return;
    ffblk rec;
    check(handout("sub", &rec), t, "sub handed out");
    check(chdir("sub") == 0, t, "entered");
    check(handout("b.txt", &rec), t, "b.txt handed out");
    win::halt_by_signal();
    check(plat::unlink("b.txt") != 0, t, "unlink refused");
    check(chdir("..") != 0, t, "no step out: rmdir has nothing to act on");
    check(rmdir("sub") != 0, t, "rmdir refused");
    check(chdir(saved) == 0, t, "the restore goes");
    getcwd(saved, sizeof saved);
    check(win::stopped_by_signal(), t, "a new walk does not forget a signal");
    check(findfirst("zok", &rec, 0xFF) != 0, t, "nor does it look anything up");
    check(there(L"zok\\sub\\b.txt"), t, "nothing is deleted");
    InterlockedExchange(&win::halt_reason, win::halt_none);
}

void poisoned_walk()
{
    const char *t = "a poisoned walk stops until the next one";
    if (!inzok(t))
        return;
    ffblk rec;
    check(handout("a.txt", &rec), t, "a.txt handed out");
    check(chdir("..") == 0, t, "out of the target");
    check(chdir("..") != 0, t, "a step out of the base is refused");
    check(findfirst("zok", &rec, 0xFF) != 0, t, "then nothing is looked up");
    win::halt_by_signal();
    check(win::stopped_by_signal(), t, "a signal says why, over a poison");
    InterlockedExchange(&win::halt_reason, win::halt_poison);
    check(chdir(saved) == 0, t, "the restore goes");
    getcwd(saved, sizeof saved);
    check(!win::stopping(), t, "a new walk forgets the poison");
    check(findfirst("zok", &rec, 0xFF) == 0, t, "and looks names up again");
    check(there(L"zok\\a.txt"), t, "nothing is deleted");
}

// The path of the chain of "c" under zok down to level n, below base.
const wchar_t *chainpath(int n)
{
    static wchar_t p[MAX_PATH];
    wcscpy(p, L"zok");
    for (int i = 0; i < n; i++)
        wcscat(p, L"\\c");
    return p;
}

// How many entries zok holds besides . and ..
int inzokdir()
{
    wchar_t p[MAX_PATH];
    swprintf(p, MAX_PATH, L"%ls\\zok\\*", base);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(p, &fd);
    int n = 0;
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    do
        n += wcscmp(fd.cFileName, L".") != 0 && wcscmp(fd.cFileName, L"..") != 0;
    while (FindNextFileW(h, &fd));
    FindClose(h);
    return n;
}

// Enters the chain n levels further down, each "c" handed out first.
bool down(int n)
{
    ffblk rec;
    for (int i = 0; i < n; i++)
        if (!handout("c", &rec) || chdir("c") != 0)
            return false;
    return true;
}

// Under wine a directory deep down is moved up into the target while it is
// emptied (the 32nd level below it here); whatever way the walk leaves it
// without removing it, it goes back where it was.
void moved_up_and_back()
{
    const int deep = 34, moved = 32;
    const char *how[] = {"stepped out of and passed by", "a rmdir by another name", "the restore from below it"};
    for (int way = 0; way < 3; way++) {
        const char *t = how[way];
        if (!inzok(t))
            return;
        for (int i = 1; i <= deep; i++)
            put(chainpath(i), true);
        int before = inzokdir();
        check(down(moved), t, "down to the level moved up");
        check(!there(chainpath(moved)) && inzokdir() == before + 1, t, "it is moved up into the target");
        if (way == 0) {
            check(chdir("..") == 0 && chdir("..") == 0, t, "out of it and of the one above");
        } else if (way == 1) {
            check(chdir("..") == 0, t, "out of it");
            check(rmdir("other") != 0, t, "rmdir by another name refused");
        } else {
            check(down(1) && !there(chainpath(moved)), t, "one more level down, below it");
        }
        if (way < 2)
            check(there(chainpath(deep)) && inzokdir() == before, t, "it is back where it was");
        check(chdir(saved) == 0, t, "the restore");
        check(there(chainpath(deep)) && inzokdir() == before, t, "and stays there");
    }
}

} // namespace

int main()
{
    second_enumeration();
    literal_inside();
    stopped_by_a_signal();
    poisoned_walk();
    moved_up_and_back();
    printf(failures ? "%d failed\n" : "all passed\n", failures);
    return failures ? 1 : 0;
}
