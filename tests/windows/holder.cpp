// Holds a file open the way a busy program does, without sharing deletion,
// until its standard input ends: a file that treeax cannot delete.
#include <windows.h>

int wmain(int argc, wchar_t *argv[])
{
    if (argc != 2)
        return 2;
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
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
