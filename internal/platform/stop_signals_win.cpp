// Two roads lead to a stop request on Windows. The console's control events bring Ctrl+C, Ctrl+Break
// and the console's close. Log-off and shut-down come as window messages instead: a console program
// that loads user32 (OpenSSL does) no longer receives their console events, so a hidden top-level
// window receives WM_QUERYENDSESSION and WM_ENDSESSION, and WM_CLOSE from a polite end by image name
// (the tray's Quit, taskkill without /F). It is a real top-level window, never shown, because a
// message-only window gets neither the session messages nor is found by those who ask to close it.
#include "internal/platform/stop_signals.hpp"

#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>

#include <windows.h>

namespace lumitrove::platform {

std::string_view stopSignalName(StopSignal signal) {
    return signal == StopSignal::Interrupt ? "interrupt" : "terminated";
}

namespace {

// The console calls its handlers on a thread of its own and knows no context pointer, so the
// one subscription of the process lives here.
std::mutex gMu;
boost::asio::io_context* gIo = nullptr;
std::function<void(StopSignal)> gOnSignal;

// Hands signal to the subscriber on its io_context; false when nobody is subscribed.
bool deliver(StopSignal signal) {
    std::lock_guard lock(gMu);
    if (!gIo) return false;
    boost::asio::post(*gIo, [fn = gOnSignal, signal] { fn(signal); });
    return true;
}

BOOL WINAPI consoleHandler(DWORD event) {
    StopSignal signal;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT: signal = StopSignal::Interrupt; break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: signal = StopSignal::Terminate; break;
        default: return FALSE;
    }
    if (!deliver(signal)) return FALSE;
    // Returning from these events ends the process at once; waiting here lets the program stop
    // in order and end the process itself (the system ends it anyway after its time limit).
    if (signal == StopSignal::Terminate) Sleep(INFINITE);
    return TRUE;
}

constexpr wchar_t kStopWindowClass[] = L"LumitroveConnectorStop";
constexpr UINT kCloseWatch = WM_APP + 1;
// How long WM_ENDSESSION is held while the program stops. Windows ends the process once the
// handler returns, and on its own after its time-out; the program's own watchdog ends it sooner.
constexpr DWORD kEndSessionHoldMs = 30000;

// The window and its thread. WM_ENDSESSION is answered only when the watch goes away (the program
// has stopped) or after the hold limit, since the process may be ended as soon as it is answered.
class StopWindow {
public:
    StopWindow() : stopped_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        std::promise<HWND> created;
        auto ready = created.get_future();
        thread_ = std::thread([this, &created] { run(created); });
        hwnd_ = ready.get();
    }
    ~StopWindow() {
        SetEvent(stopped_);
        if (hwnd_) PostMessageW(hwnd_, kCloseWatch, 0, 0);
        if (thread_.joinable()) thread_.join();
        CloseHandle(stopped_);
    }

private:
    void run(std::promise<HWND>& created) {
        HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = inst;
        wc.lpszClassName = kStopWindowClass;
        RegisterClassExW(&wc);  // registered by an earlier watch is fine
        // A tool window has no taskbar button; without WS_VISIBLE it is never shown.
        HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, kStopWindowClass, L"Lumitrove connector", WS_POPUP, 0, 0, 0, 0,
                                 nullptr, nullptr, inst, this);
        created.set_value(w);
        if (!w) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }

    LRESULT handle(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case WM_CLOSE:
                // Asked to end: the orderly stop, never DestroyWindow, so a second request finds us too.
                deliver(StopSignal::Terminate);
                return 0;
            case WM_QUERYENDSESSION:
                // Another program may still veto the end of the session; the stop waits for WM_ENDSESSION.
                return TRUE;
            case WM_ENDSESSION:
                if (wp && deliver(StopSignal::Terminate)) WaitForSingleObject(stopped_, kEndSessionHoldMs);
                return 0;
            case kCloseWatch: DestroyWindow(w); return 0;
            case WM_DESTROY: PostQuitMessage(0); return 0;
        }
        return DefWindowProcW(w, msg, wp, lp);
    }

    static LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            SetWindowLongPtrW(w, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
        }
        auto* self = reinterpret_cast<StopWindow*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        return self ? self->handle(w, msg, wp, lp) : DefWindowProcW(w, msg, wp, lp);
    }

    HANDLE stopped_;
    HWND hwnd_ = nullptr;
    std::thread thread_;
};

class WindowsStopWatch final : public StopSignalWatch {
public:
    WindowsStopWatch(boost::asio::io_context& io, std::function<void(StopSignal)> onSignal) {
        {
            std::lock_guard lock(gMu);
            gIo = &io;
            gOnSignal = std::move(onSignal);
        }
        // A process started in a new process group inherits Ctrl+C switched off; take it back.
        SetConsoleCtrlHandler(nullptr, FALSE);
        SetConsoleCtrlHandler(consoleHandler, TRUE);
        window_ = std::make_unique<StopWindow>();
    }
    ~WindowsStopWatch() override {
        window_.reset();
        SetConsoleCtrlHandler(consoleHandler, FALSE);
        std::lock_guard lock(gMu);
        gIo = nullptr;
        gOnSignal = nullptr;
    }

private:
    std::unique_ptr<StopWindow> window_;
};

}  // namespace

std::unique_ptr<StopSignalWatch> watchStopSignals(boost::asio::io_context& io,
                                                  std::function<void(StopSignal)> onSignal) {
    return std::make_unique<WindowsStopWatch>(io, std::move(onSignal));
}

}  // namespace lumitrove::platform
