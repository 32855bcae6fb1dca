// The notification-area icon: a hidden window owns the icon and receives its clicks; its menu is
// a popup menu tracked at the cursor. Everything runs on the thread that called runTrayIcon;
// other threads reach it by posting messages.
//
// Test hook: LUMITROVE_TRAY_MENU_DUMP names a file that receives the menu's entries, as read back
// from the menu itself, whenever they change: one line per entry, "----" for a separator and
// " [disabled]" after an entry that cannot be chosen.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>

#include "internal/platform/system.hpp"
#include "internal/platform/tray_icon.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;   // the icon's clicks
constexpr UINT kMenuChanged = WM_APP + 2;   // setEntry changed an entry
constexpr UINT kQuit = WM_APP + 3;          // quit()
constexpr UINT kFirstCommand = 1;           // menu command of entry i is kFirstCommand + i
constexpr UINT_PTR kRetryTimer = 1;         // the next try to add the icon
constexpr wchar_t kClassName[] = L"LumitroveTrayWindow";

// The wait before the next try after failedAdds failed adds in a row: 1 s, doubling, at most 30 s.
UINT retryDelayMs(int failedAdds) {
    constexpr UINT kFirst = 1000, kMost = 30000;
    return failedAdds > 5 ? kMost : std::min(kMost, kFirst << std::max(0, failedAdds - 1));
}

class WinTray final : public TrayIcon {
public:
    explicit WinTray(const TrayIconSpec& spec) : spec_(spec), menu_(spec.menu) {
        if (auto path = getEnv("LUMITROVE_TRAY_MENU_DUMP")) dumpPath_ = win::widen(*path);
    }
    ~WinTray() override {
        if (popup_) DestroyMenu(popup_);
    }

    void setEntry(size_t index, const std::string& title, const std::string& tooltip) override {
        {
            std::lock_guard lock(mu_);
            if (index >= menu_.size() || menu_[index].separator) return;
            if (menu_[index].title == title && menu_[index].tooltip == tooltip) return;
            menu_[index].title = title;
            menu_[index].tooltip = tooltip;
        }
        if (hwnd_) PostMessageW(hwnd_, kMenuChanged, 0, 0);
    }

    void quit() override {
        quitting_ = true;
        if (hwnd_) PostMessageW(hwnd_, kQuit, 0, 0);
    }

    Status run() {
        HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = windowProc;
        wc.hInstance = inst;
        wc.lpszClassName = kClassName;
        RegisterClassExW(&wc);  // already registered by an earlier run is fine
        hwnd_ = CreateWindowExW(0, kClassName, L"Lumitrove tray", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst,
                                this);
        if (!hwnd_) return win::lastError("cannot create the tray's window:");
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        buildMenu();
        tryAddIcon();
        if (spec_.onReady) spec_.onReady(*this);
        if (quitting_) PostMessageW(hwnd_, kQuit, 0, 0);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        return ok();
    }

private:
    NOTIFYICONDATAW iconData() {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd_;
        nid.uID = 1;
        return nid;
    }

    bool addIcon() {
        auto nid = iconData();
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = kIconMessage;
        // The program's own icon is its first icon resource; a build without one shows the default.
        nid.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
        if (!nid.hIcon) nid.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
        auto tip = win::widen(spec_.tooltip);
        wcsncpy(nid.szTip, tip.c_str(), (sizeof nid.szTip / sizeof nid.szTip[0]) - 1);
        return Shell_NotifyIconW(NIM_ADD, &nid);
    }

    // At log-on the tray may start before the notification area takes icons, and Explorer may be
    // restarted: a failed add is tried again at growing intervals (and at once when a new
    // notification area announces itself) instead of giving up.
    void tryAddIcon() {
        KillTimer(hwnd_, kRetryTimer);
        if (addIcon()) {
            if (failedAdds_ > 0 && spec_.log) spec_.log("Tray icon added after " + std::to_string(failedAdds_ + 1) + " tries");
            failedAdds_ = 0;
            return;
        }
        if (failedAdds_++ == 0 && spec_.log)
            spec_.log("Tray icon not added, the notification area is not ready; trying again");
        SetTimer(hwnd_, kRetryTimer, retryDelayMs(failedAdds_), nullptr);
    }

    void removeIcon() {
        auto nid = iconData();
        Shell_NotifyIconW(NIM_DELETE, &nid);
    }

    void buildMenu() {
        popup_ = CreatePopupMenu();
        {
            std::lock_guard lock(mu_);
            for (size_t i = 0; i < menu_.size(); ++i) {
                const auto& e = menu_[i];
                if (e.separator) {
                    AppendMenuW(popup_, MF_SEPARATOR, 0, nullptr);
                    continue;
                }
                UINT flags = MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED);
                AppendMenuW(popup_, flags, kFirstCommand + i, win::widen(e.title).c_str());
            }
        }
        dumpMenu();
    }

    // The titles change in place: the menu may be open, and destroying it under TrackPopupMenu
    // would close it in the user's face.
    void updateMenu() {
        {
            std::lock_guard lock(mu_);
            for (size_t i = 0; i < menu_.size(); ++i) {
                if (menu_[i].separator) continue;
                std::wstring title = win::widen(menu_[i].title);
                MENUITEMINFOW item{};
                item.cbSize = sizeof item;
                item.fMask = MIIM_STRING;
                item.dwTypeData = title.data();
                SetMenuItemInfoW(popup_, static_cast<UINT>(kFirstCommand + i), FALSE, &item);
            }
        }
        repaintOpenMenu();
        dumpMenu();
    }

    // An open menu draws its titles only when painted: its window (class "#32768", on this
    // thread while TrackPopupMenu runs) is told to paint again.
    static void repaintOpenMenu() {
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND w, LPARAM) -> BOOL {
                wchar_t cls[16] = {};
                if (GetClassNameW(w, cls, static_cast<int>(std::size(cls))) && wcscmp(cls, L"#32768") == 0)
                    InvalidateRect(w, nullptr, TRUE);
                return TRUE;
            },
            0);
    }

    void dumpMenu() {
        if (dumpPath_.empty()) return;
        std::string text;
        const int count = GetMenuItemCount(popup_);
        for (int i = 0; i < count; ++i) {
            wchar_t title[256] = {};
            MENUITEMINFOW item{};
            item.cbSize = sizeof item;
            item.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
            item.dwTypeData = title;
            item.cch = static_cast<UINT>(std::size(title) - 1);
            if (!GetMenuItemInfoW(popup_, static_cast<UINT>(i), TRUE, &item)) continue;
            if (item.fType & MFT_SEPARATOR) {
                text += "----\n";
                continue;
            }
            text += win::narrow(title) + ((item.fState & MFS_GRAYED) ? " [disabled]" : "") + "\n";
        }
        // Written beside the file and moved over it, so a reader never sees half a menu.
        const std::wstring temp = dumpPath_ + L".new";
        win::Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return;
        DWORD written = 0;
        bool whole = WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                     written == text.size();
        file.reset();
        if (whole) MoveFileExW(temp.c_str(), dumpPath_.c_str(), MOVEFILE_REPLACE_EXISTING);
    }

    void showMenu() {
        POINT at{};
        GetCursorPos(&at);
        // The menu closes when the user clicks elsewhere only if our window is in the foreground.
        SetForegroundWindow(hwnd_);
        UINT cmd = static_cast<UINT>(TrackPopupMenu(popup_, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y,
                                                    0, hwnd_, nullptr));
        PostMessageW(hwnd_, WM_NULL, 0, 0);
        if (cmd < kFirstCommand) return;
        int id = -1;
        {
            std::lock_guard lock(mu_);
            size_t index = cmd - kFirstCommand;
            if (index >= menu_.size() || !menu_[index].enabled) return;
            id = menu_[index].id;
        }
        if (spec_.onClick) spec_.onClick(id);
    }

    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case kIconMessage:
                if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) showMenu();
                return 0;
            case kMenuChanged: updateMenu(); return 0;
            case kQuit: DestroyWindow(hwnd_); return 0;
            case WM_TIMER:
                if (wp == kRetryTimer) tryAddIcon();
                return 0;
            case WM_DESTROY:
                removeIcon();
                PostQuitMessage(0);
                return 0;
        }
        // Explorer (re)started: the notification area is new and empty.
        if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
            failedAdds_ = 0;
            tryAddIcon();
            return 0;
        }
        return DefWindowProcW(hwnd_, msg, wp, lp);
    }

    static LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* self = static_cast<WinTray*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
            SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
            self->hwnd_ = w;
        }
        auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        return self ? self->handle(msg, wp, lp) : DefWindowProcW(w, msg, wp, lp);
    }

    const TrayIconSpec& spec_;
    std::mutex mu_;
    std::vector<TrayMenuEntry> menu_;
    std::atomic<HWND> hwnd_{nullptr};  // set on the loop thread, read by setEntry and quit
    HMENU popup_ = nullptr;
    std::wstring dumpPath_;
    UINT taskbarCreated_ = 0;
    int failedAdds_ = 0;  // since the last successful add
    std::atomic<bool> quitting_{false};
};

}  // namespace

Status runTrayIcon(const TrayIconSpec& spec) {
    WinTray tray(spec);
    return tray.run();
}

}  // namespace lumitrove::platform
