// The real registry on Windows.
#include <windows.h>

#include "internal/platform/registry.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

using win::narrow;
using win::widen;

Error winError(LONG code) { return Error(win::errorText(static_cast<DWORD>(code))); }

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
