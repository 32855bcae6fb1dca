// A program for the process tests: writes whether it has a console window and what its
// standard output is into the file named by its first argument, then waits to be ended.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    if (FILE* f = _wfopen(argv[1], L"w")) {
        DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
        std::fprintf(f, "console-window=%d stdout-type=%lu\n", GetConsoleWindow() != nullptr ? 1 : 0,
                     static_cast<unsigned long>(type));
        std::fclose(f);
    }
    Sleep(60000);
    return 0;
}
