// Holds a file or directory open the way a busy program does until its
// standard input ends. By default it shares reading only, so that treeax
// cannot delete it; with "share-delete" it shares everything, so that the
// delete succeeds and stays pending until the holder lets go.
#include <windows.h>

int wmain(int argc, wchar_t *argv[])
{
    if (argc != 2 && argc != 3)
        return 2;
    bool all = argc == 3 && lstrcmpW(argv[2], L"share-delete") == 0;
    DWORD share = all ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    DWORD n;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &n, nullptr);
    char c;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1) {
    }
    CloseHandle(h);
    return 0;
}
