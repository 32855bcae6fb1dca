// A program for the process tests: writes whether it has a console window and what its
// standard output is into the file named by its first argument, then waits to be ended. Given a
// handle's number as well, it also says whether that handle reaches it (the tests pass a signaled
// event, so another object under the same number does not count), and "exit" after that ends it
// at once.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    if (FILE* f = _wfopen(argv[1], L"w")) {
        DWORD type = GetFileType(GetStdHandle(STD_OUTPUT_HANDLE));
        std::fprintf(f, "console-window=%d stdout-type=%lu", GetConsoleWindow() != nullptr ? 1 : 0,
                     static_cast<unsigned long>(type));
        if (argc >= 3) {
            auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
            DWORD flags = 0;
            const bool open = GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
            std::fprintf(f, " handle-open=%d", open ? 1 : 0);
        }
        std::fprintf(f, "\n");
        std::fclose(f);
    }
    if (argc >= 4 && std::wcscmp(argv[3], L"exit") == 0) return 0;
    Sleep(60000);
    return 0;
}
