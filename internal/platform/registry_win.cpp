// The real registry on Windows.
#ifdef _WIN32
#include <windows.h>

#include "internal/platform/registry.hpp"

namespace lumitrove::platform {

namespace {

std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

Error winError(LONG code) {
    wchar_t* buf = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string msg = buf ? narrow(buf) : "registry error " + std::to_string(code);
    if (buf) LocalFree(buf);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return Error(msg);
}

class WinKey final : public RegistryKey {
public:
    explicit WinKey(HKEY k) : key_(k) {}
    ~WinKey() override { RegCloseKey(key_); }
    Result<std::string> getString(std::string_view valueName) const override {
        auto name = widen(valueName);
        DWORD type = 0, size = 0;
        LONG rc = RegQueryValueExW(key_, name.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return winError(rc);
        if (type != REG_SZ && type != REG_EXPAND_SZ) return Error("unexpected key value type");
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        rc = RegQueryValueExW(key_, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
        if (rc != ERROR_SUCCESS) return winError(rc);
        buf.resize(wcsnlen(buf.c_str(), buf.size()));
        return narrow(buf);
    }

private:
    HKEY key_;
};

class WinRegistry final : public Registry {
public:
    Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, std::string_view keyPath) const override {
        HKEY root = hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        HKEY k = nullptr;
        LONG rc = RegOpenKeyExW(root, widen(keyPath).c_str(), 0, KEY_QUERY_VALUE, &k);
        if (rc != ERROR_SUCCESS) return winError(rc);
        return std::unique_ptr<RegistryKey>(std::make_unique<WinKey>(k));
    }
};

}  // namespace

std::unique_ptr<Registry> systemRegistry() { return std::make_unique<WinRegistry>(); }

}  // namespace lumitrove::platform
#endif
