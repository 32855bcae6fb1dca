// INI stand-in for the registry on hosts that have none. Key paths and value names are
// case-insensitive, as they are in the registry.
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/core/runtime/ini.hpp"
#include "internal/platform/registry.hpp"

namespace lumitrove::platform {

namespace {

std::string hivePrefix(Hive hive) { return hive == Hive::CurrentUser ? "HKCU" : "HKLM"; }

class FileKey final : public RegistryKey {
public:
    explicit FileKey(IniSection section) : section_(std::move(section)) {}
    Result<std::string> getString(std::string_view valueName) const override {
        if (const auto* v = section_.findNoCase(valueName)) return *v;
        return Error("The system cannot find the file specified.");
    }

private:
    IniSection section_;
};

class FileRegistry final : public Registry {
public:
    explicit FileRegistry(std::filesystem::path path) : path_(std::move(path)) {}

    Result<std::unique_ptr<RegistryKey>> openKey(Hive hive, std::string_view keyPath) const override {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return errnoError(errno ? errno : ENOENT, "open", path_.string());
        std::stringstream ss;
        ss << in.rdbuf();
        auto doc = parseIni(ss.str());
        if (!doc) return doc.error().wrap("registry stand-in " + path_.string());
        std::string want = hivePrefix(hive) + "\\" + std::string(keyPath);
        if (const auto* s = doc->findSection(want, true))
            return std::unique_ptr<RegistryKey>(std::make_unique<FileKey>(*s));
        return Error("The system cannot find the file specified.");
    }

private:
    std::filesystem::path path_;
};

}  // namespace

std::filesystem::path registryStandInPath() {
    if (const char* p = std::getenv("LUMITROVE_REGISTRY"); p && *p) return p;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        return std::filesystem::path(x) / "lumitrove" / "registry.ini";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / ".config" / "lumitrove" / "registry.ini";
}

std::unique_ptr<Registry> fileRegistry(std::filesystem::path path) {
    return std::make_unique<FileRegistry>(std::move(path));
}

}  // namespace lumitrove::platform
