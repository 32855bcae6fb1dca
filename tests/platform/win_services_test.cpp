// The service manager query, the service's recovery settings, the event log, TLS trust from the system store, the console
// query, known folders and the FPP socket's refusal, on Windows.
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>

#include "internal/platform/local_datagram.hpp"
#include "internal/platform/local_time.hpp"
#include "internal/platform/service_recovery_win.hpp"
#include "internal/platform/services.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/tls_trust.hpp"

using namespace lumitrove;
using namespace lumitrove::platform;

TEST(WinServices, QueryWordsAMissingServiceAsScDoes) {
    auto r = queryService("LumitroveNoSuchService");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitStatus, 1060);
    EXPECT_EQ(r->output.rfind("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:", 0), 0u) << r->output;
    EXPECT_EQ(r->output.find("RUNNING"), std::string::npos);
}

TEST(WinServices, QueryReportsTheStateOfAnInstalledService) {
    // Wine and Windows both run the Plug and Play service.
    auto r = queryService("PlugPlay");
    ASSERT_TRUE(r) << r.error().message();
    if (r->exitStatus == 1060) GTEST_SKIP() << "this system has no PlugPlay service";
    EXPECT_EQ(r->exitStatus, 0);
    EXPECT_NE(r->output.find("SERVICE_NAME: PlugPlay\n"), std::string::npos) << r->output;
    EXPECT_NE(r->output.find("STATE              : 4  RUNNING\n"), std::string::npos) << r->output;
}

TEST(WinServices, RunServiceFailsOutsideTheServiceManager) {
    bool ran = false;
    auto r = runService("LumitroveLOR", [&](ServiceChannel&) {
        ran = true;
        return 0;
    });
    EXPECT_FALSE(r);
    EXPECT_FALSE(ran);
}

TEST(WinServices, EventSourceRegistersUnderApplicationAndWrites) {
    const std::string source = "Lumitrove Test Source " + std::to_string(GetCurrentProcessId());
    ASSERT_FALSE(registerEventSource(source));
    ASSERT_FALSE(registerEventSource(source)) << "an existing registration is fine";
    std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Lumitrove Test Source " +
                       std::to_wstring(GetCurrentProcessId());
    wchar_t file[MAX_PATH] = {};
    DWORD size = sizeof file, type = 0;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                           &type, file, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_STREQ(file, L"%SystemRoot%\\System32\\EventCreate.exe");
    auto log = openEventLog(source);
    ASSERT_TRUE(log) << log.error().message();
    (*log)->write(EventType::Information, 1, "Service started - monitoring for updates only");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

TEST(WinTlsTrust, LoadsTheSystemRootStore) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    EXPECT_FALSE(useSystemTrust(ctx));
    int certs = 0;
    auto* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle()));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certs;
    EXPECT_GT(certs, 10) << "the ROOT store's certificates";
}

TEST(WinSystem, KnownFoldersAndIdentity) {
    EXPECT_FALSE(programDataDir().empty());
    EXPECT_TRUE(std::filesystem::is_directory(tempDir())) << tempDir().string();
    EXPECT_EQ(processId(), static_cast<int>(GetCurrentProcessId()));
    EXPECT_EQ(executablePath().extension().string(), ".exe");
    EXPECT_TRUE(std::filesystem::is_regular_file(executablePath())) << executablePath().string();
    EXPECT_STREQ(hostOSName(), "Windows");
    SetEnvironmentVariableW(L"LT_TEST_VALUE", L"Gr\u00fc\u00dfe");
    EXPECT_EQ(getEnv("LT_TEST_VALUE"), std::optional<std::string>("Gr\xC3\xBC\xC3\x9F" "e"));
    SetEnvironmentVariableW(L"LT_TEST_VALUE", nullptr);
    EXPECT_EQ(getEnv("LT_TEST_VALUE"), std::nullopt);
    SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
    EXPECT_EQ(localAppDataDir(), std::nullopt) << "no fallback: the settings path is then relative";
}

TEST(WinSystem, LocalTimeOffsetMatchesTheZone) {
    TIME_ZONE_INFORMATION tz{};
    DWORD mode = GetTimeZoneInformation(&tz);
    long bias = tz.Bias + (mode == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : mode == TIME_ZONE_ID_STANDARD ? tz.StandardBias : 0);
    auto lt = localTime(std::time(nullptr));
    EXPECT_EQ(lt.utcOffsetSeconds, -bias * 60);
}

TEST(WinLocalDatagram, BindingSaysWindowsHasNoUnixDatagramSockets) {
    boost::asio::io_context io;
    auto s = bindLocalDatagram(io.get_executor(), std::filesystem::temp_directory_path() / "VIREL");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("Unix datagram sockets are not available on Windows"), std::string::npos)
        << s.error().message();
}

namespace {

// What one ChangeServiceConfig2W call passed, copied out of its structure.
struct ConfigCall {
    DWORD level = 0;
    DWORD resetPeriod = 0;
    std::wstring rebootMsg = L"(null)", command = L"(null)";
    std::vector<std::pair<SC_ACTION_TYPE, DWORD>> actions;
    BOOL flag = -1;
};

ConfigCall copyCall(DWORD level, void* info) {
    ConfigCall c;
    c.level = level;
    switch (level) {
        case SERVICE_CONFIG_FAILURE_ACTIONS: {
            auto* f = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
            c.resetPeriod = f->dwResetPeriod;
            if (f->lpRebootMsg) c.rebootMsg = f->lpRebootMsg;
            if (f->lpCommand) c.command = f->lpCommand;
            for (DWORD i = 0; i < f->cActions; ++i) c.actions.emplace_back(f->lpsaActions[i].Type, f->lpsaActions[i].Delay);
            break;
        }
        case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
            c.flag = static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
            break;
        case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
            c.flag = static_cast<SERVICE_DELAYED_AUTO_START_INFO*>(info)->fDelayedAutostart;
            break;
    }
    return c;
}

}  // namespace

TEST(WinServiceRecovery, PassesTheExactFailureActionsThenTheFlagThenDelayedStart) {
    // Wine accepts these calls and stores nothing, so what they pass is checked here.
    using std::chrono::seconds;
    std::vector<ConfigCall> calls;
    auto r = win::applyServiceRecovery({{seconds(60), seconds(60), seconds(300)}, seconds(86400), true},
                                       [&](DWORD level, void* info) -> DWORD {
                                           calls.push_back(copyCall(level, info));
                                           return 0;
                                       });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "restart after 60 s, 60 s, 300 s; failure count reset after 86400 s; delayed automatic start");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
    EXPECT_EQ(calls[0].resetPeriod, 86400u);
    // Empty, not null: null would keep a failure command someone set before.
    EXPECT_EQ(calls[0].rebootMsg, L"");
    EXPECT_EQ(calls[0].command, L"");
    using Action = std::pair<SC_ACTION_TYPE, DWORD>;
    EXPECT_EQ(calls[0].actions, (std::vector<Action>{{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000},
                                                     {SC_ACTION_RESTART, 300000}}));
    EXPECT_EQ(calls[1].level, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG));
    EXPECT_EQ(calls[1].flag, TRUE);
    EXPECT_EQ(calls[2].level, static_cast<DWORD>(SERVICE_CONFIG_DELAYED_AUTO_START_INFO));
    EXPECT_EQ(calls[2].flag, TRUE);
    // Restart actions are refused on a handle that may not start the service.
    EXPECT_EQ(win::kServiceRecoveryAccess & (SERVICE_CHANGE_CONFIG | SERVICE_START),
              static_cast<DWORD>(SERVICE_CHANGE_CONFIG | SERVICE_START));
}

TEST(WinServiceRecovery, OnlyTheFailureActionsMustBeAccepted) {
    struct Case {
        DWORD refusedLevel;
        bool ok;
        const char* text;  // the error, or what the result ends with
    };
    const Case cases[] = {
        {SERVICE_CONFIG_FAILURE_ACTIONS, false, "ChangeServiceConfig2W failure actions: "},
        // The restarts still stand after a crash.
        {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, true, "after 3600 s; not applied to a stop with an error: "},
        // Wine answers ERROR_INVALID_LEVEL here.
        {SERVICE_CONFIG_DELAYED_AUTO_START_INFO, true, "; delayed automatic start not set: "},
    };
    for (const auto& c : cases) {
        std::vector<DWORD> levels;
        auto r = win::applyServiceRecovery({{std::chrono::seconds(300)}, std::chrono::seconds(3600), true},
                                           [&](DWORD level, void*) -> DWORD {
                                               levels.push_back(level);
                                               return level == c.refusedLevel ? ERROR_INVALID_LEVEL : 0;
                                           });
        EXPECT_EQ(r.ok(), c.ok) << c.refusedLevel;
        std::string text = r ? *r : r.error().message();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        // Nothing more is set once the failure actions are refused; the rest is tried regardless.
        EXPECT_EQ(levels.size(), c.ok ? 3u : 1u) << c.refusedLevel;
    }
}
