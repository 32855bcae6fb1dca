// The stop requests that reach a console program with windows: the hidden window that stands for
// the connector when it is asked to close or the session ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "internal/platform/stop_signals.hpp"

using namespace lumitrove::platform;
using namespace std::chrono_literals;

namespace {

// This process's stop windows among its top-level windows, as EnumWindows (and so a polite end by
// image name) sees them; the system adds windows of its own (an input method's, for one).
std::vector<HWND> ownStopWindows() {
    std::vector<HWND> found;
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            wchar_t cls[64] = {};
            GetClassNameW(w, cls, 63);
            if (pid == GetCurrentProcessId() && std::wstring_view(cls) == L"LumitroveConnectorStop")
                reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

class StopWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        watch = watchStopSignals(io, [this](StopSignal s) { received.push_back(s); });
        auto windows = ownStopWindows();
        ASSERT_EQ(windows.size(), 1u);
        window = windows[0];
    }
    // What reached the subscriber by now.
    std::vector<StopSignal> drain() {
        io.restart();
        io.poll();
        return std::exchange(received, {});
    }

    boost::asio::io_context io;
    std::vector<StopSignal> received;
    std::unique_ptr<StopSignalWatch> watch;
    HWND window = nullptr;
};

}  // namespace

TEST_F(StopWindowTest, IsAHiddenTopLevelWindowThatGoesWithTheWatch) {
    EXPECT_FALSE(IsWindowVisible(window));
    // Top-level (not message-only): only those get the session's end and are asked to close.
    EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
    EXPECT_NE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);  // no taskbar button
    watch.reset();
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(ownStopWindows().empty());
}

TEST_F(StopWindowTest, MessagesThatAskTheProgramToEnd) {
    struct Case {
        const char* name;
        UINT msg;
        WPARAM wp;
        LPARAM lp;
        LRESULT answer;
        std::vector<StopSignal> stops;
    } cases[] = {
        {"close", WM_CLOSE, 0, 0, 0, {StopSignal::Terminate}},
        // A second close finds the window still there: the stop is asked for again, not refused.
        {"close again", WM_CLOSE, 0, 0, 0, {StopSignal::Terminate}},
        // The session may still go on (another program can refuse): agree, do not stop yet.
        {"log-off query", WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, TRUE, {}},
        {"shut-down query", WM_QUERYENDSESSION, 0, 0, TRUE, {}},
        {"end of session cancelled", WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SendMessageW(window, c.msg, c.wp, c.lp), c.answer);
        EXPECT_EQ(drain(), c.stops);
        EXPECT_TRUE(IsWindow(window));
    }
}

TEST_F(StopWindowTest, TheEndOfTheSessionIsHeldUntilTheProgramHasStopped) {
    // Windows may end the process as soon as WM_ENDSESSION is answered, so the answer waits for
    // the watch to go away, which the program does once it has stopped in order.
    auto answered = std::async(std::launch::async, [w = window] {
        return SendMessageW(w, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    });
    std::vector<StopSignal> stops;
    for (int i = 0; i < 1000 && stops.empty(); ++i) {
        stops = drain();
        if (stops.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(stops, std::vector<StopSignal>{StopSignal::Terminate});
    EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);
    watch.reset();
    EXPECT_EQ(answered.get(), 0);
}
