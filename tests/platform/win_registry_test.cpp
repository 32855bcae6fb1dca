// The registry reader against the real registry: values written with the Windows API are read
// back exactly, non-ASCII text included.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/registry.hpp"

using namespace lumitrove;
using namespace lumitrove::platform;

namespace {

// A key of its own under HKCU\Software, removed again afterwards.
class RegistryKeyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = L"Software\\LumitroveTest\\" + std::to_wstring(GetCurrentProcessId());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                                  nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key_);
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\LumitroveTest");
    }
    void setString(const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
        ASSERT_EQ(RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    std::string keyPath() const { return "Software\\LumitroveTest\\" + std::to_string(GetCurrentProcessId()); }

    std::wstring path_;
    HKEY key_ = nullptr;
};

}  // namespace

TEST_F(RegistryKeyFixture, StringValuesComeBackAsUtf8) {
    struct Case {
        const wchar_t* name;
        std::wstring value;
        DWORD type;
        std::string want;
    };
    const Case cases[] = {
        {L"CommonDataPath", L"C:\\Shows\\Gr\u00fc\u00dfe \u2603", REG_SZ, "C:\\Shows\\Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83"},
        {L"AudioPath", L"", REG_SZ, ""},
        {L"Expandable", L"%SystemRoot%\\Media", REG_EXPAND_SZ, "%SystemRoot%\\Media"},
    };
    for (const auto& c : cases) setString(c.name, c.value, c.type);
    auto key = systemRegistry()->openKey(Hive::CurrentUser, keyPath());
    ASSERT_TRUE(key) << key.error().message();
    for (const auto& c : cases) {
        std::string name(c.name, c.name + wcslen(c.name));  // the names are ASCII
        auto v = (*key)->getString(name);
        ASSERT_TRUE(v) << name << ": " << v.error().message();
        EXPECT_EQ(*v, c.want) << name;
    }
}

TEST_F(RegistryKeyFixture, ValueNamesIgnoreLetterCase) {
    setString(L"CommonDataPath", L"D:\\LOR");
    auto key = systemRegistry()->openKey(Hive::CurrentUser, keyPath());
    ASSERT_TRUE(key);
    auto v = (*key)->getString("commondatapath");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "D:\\LOR");
}

TEST_F(RegistryKeyFixture, MissingValuesKeysAndWrongTypesAreErrors) {
    DWORD number = 7;
    ASSERT_EQ(RegSetValueExW(key_, L"Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    auto key = systemRegistry()->openKey(Hive::CurrentUser, keyPath());
    ASSERT_TRUE(key);
    EXPECT_FALSE((*key)->getString("Missing"));
    auto typed = (*key)->getString("Number");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), "unexpected key value type");
    EXPECT_FALSE(systemRegistry()->openKey(Hive::CurrentUser, keyPath() + "\\Nowhere"));
}
