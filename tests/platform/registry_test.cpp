#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/lor/registry_value.hpp"
#include "internal/platform/registry.hpp"
#include "internal/platform/system.hpp"

using namespace lumitrove;
namespace fs = std::filesystem;

namespace {

fs::path writeRegistry(const std::string& name, const std::string& text) {
    auto p = fs::temp_directory_path() / ("lt-reg-" + std::to_string(platform::processId()) + "-" + name + ".ini");
    std::ofstream(p) << text;
    return p;
}

}  // namespace

TEST(RegistryValue, ReadsBothHivesAndWordsEveryFailure) {
    auto path = writeRegistry("main",
                              "[HKCU\\Software\\Light-O-Rama\\Shared]\n"
                              "CommonDataPath = /srv/lor/common\n"
                              "[HKLM\\software\\light-o-rama\\shared]\n"
                              "NonAudioPath = /srv/lor/sequences\n");
    auto reg = platform::fileRegistry(path);
    auto key = lor::kLORRegistryKey;
    struct Case {
        const char* hive;
        const char* value;
        const char* want;   // the value, or
        const char* error;  // the error text
    } cases[] = {
        {"HKCU", "CommonDataPath", "/srv/lor/common", nullptr},
        {"HKCU", "commondatapath", "/srv/lor/common", nullptr},
        {"HKLM", "NonAudioPath", "/srv/lor/sequences", nullptr},
        {"HKLM", "CommonDataPath", nullptr,
         "failed to read registry value CommonDataPath: The system cannot find the file specified."},
        {"HKCR", "CommonDataPath", nullptr, "unsupported registry hive: HKCR"},
    };
    for (const auto& c : cases) {
        auto r = lor::readLORRegistryValue(*reg, c.hive, key, c.value);
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    auto missingKey = lor::readLORRegistryValue(*reg, "HKCU", "Software\\Other", "X");
    ASSERT_FALSE(missingKey);
    EXPECT_EQ(missingKey.error().message().rfind("failed to open registry key HKCU\\Software\\Other: ", 0), 0u);
    fs::remove(path);
}

TEST(RegistryValue, MissingOrMalformedStandInFailsTheOpen) {
    auto missing = platform::fileRegistry("/nonexistent/registry.ini");
    auto r = lor::readLORRegistryValue(*missing, "HKLM", lor::kLORRegistryKey, "CommonDataPath");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("failed to open registry key HKLM\\Software\\Light-O-Rama\\Shared: open "),
              std::string::npos);

    auto bad = writeRegistry("bad", "[HKCU\\Software\\Light-O-Rama\\Shared\nCommonDataPath\n");
    auto r2 = lor::readLORRegistryValue(*platform::fileRegistry(bad), "HKCU", lor::kLORRegistryKey, "CommonDataPath");
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().message().find("registry stand-in"), std::string::npos);
    fs::remove(bad);
}
