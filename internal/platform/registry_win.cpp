// The real registry on Windows.
#include <windows.h>

#include <vector>

#include "internal/platform/registry.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

using win::narrow;
using win::widen;

Error winError(LONG code) { return Error(win::errorText(static_cast<DWORD>(code))); }

// A key as seen through each registry view that holds it, 64-bit view first: LOR's installer and
// older LOR releases are 32-bit programs, whose HKLM\Software writes land in the 32-bit view
// (WOW6432Node), where a 64-bit program looks only when it asks for that view.
class WinKey final : public RegistryKey {
public:
    explicit WinKey(std::vector<HKEY> views) : views_(std::move(views)) {}
    ~WinKey() override {
        for (HKEY k : views_) RegCloseKey(k);
    }
    Result<std::string> getString(std::string_view valueName) const override {
        auto name = widen(valueName);
        // The value comes from the first view that has it; a view that has it in a wrong form
        // is an error rather than a reason to look further.
        for (HKEY k : views_) {
            DWORD type = 0, size = 0;
            LONG rc = RegQueryValueExW(k, name.c_str(), nullptr, &type, nullptr, &size);
            if (rc == ERROR_FILE_NOT_FOUND) continue;
            if (rc != ERROR_SUCCESS) return winError(rc);
            return read(k, name, type, size);
        }
        return winError(ERROR_FILE_NOT_FOUND);
    }

private:
    static Result<std::string> read(HKEY key, const std::wstring& name, DWORD type, DWORD size) {
        if (type != REG_SZ && type != REG_EXPAND_SZ) return Error("unexpected key value type");
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        LONG rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
        if (rc != ERROR_SUCCESS) return winError(rc);
        buf.resize(wcsnlen(buf.c_str(), buf.size()));
        return narrow(buf);
    }

    std::vector<HKEY> views_;
};

class WinRegistry final : public Registry {
public:
    Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, std::string_view keyPath) const override {
        HKEY root = hive == Hive::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        const auto path = widen(keyPath);
        std::vector<HKEY> views;
        LONG first = ERROR_SUCCESS;
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            HKEY k = nullptr;
            LONG rc = RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, &k);
            if (rc == ERROR_SUCCESS)
                views.push_back(k);
            else if (first == ERROR_SUCCESS)
                first = rc;
        }
        if (views.empty()) return winError(first);
        return std::unique_ptr<RegistryKey>(std::make_unique<WinKey>(std::move(views)));
    }
};

}  // namespace

std::unique_ptr<Registry> systemRegistry() { return std::make_unique<WinRegistry>(); }

}  // namespace lumitrove::platform
