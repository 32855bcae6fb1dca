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

namespace {

// A test key under HKLM\Software, written through either registry view, removed from both after.
class RegistryViewsFixture : public ::testing::Test {
protected:
    void TearDown() override {
        for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
            HKEY software = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | view, &software) == ERROR_SUCCESS) {
                RegDeleteTreeW(software, base().c_str());
                RegCloseKey(software);
            }
        }
    }
    static std::wstring base() { return L"LumitroveViewTest" + std::to_wstring(GetCurrentProcessId()); }
    static std::string keyPath() { return "Software\\LumitroveViewTest" + std::to_string(GetCurrentProcessId()); }
    void set(REGSAM view, const wchar_t* name, const std::wstring& value) {
        HKEY k = nullptr;
        auto path = L"Software\\" + base();
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &k,
                                  nullptr),
                  ERROR_SUCCESS);
        if (name)
            RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    }
};

}  // namespace

// A 64-bit program sees a 32-bit installer's HKLM writes only through the 32-bit view.
TEST_F(RegistryViewsFixture, ValuesAreLookedUpIn64BitViewThen32BitView) {
    set(KEY_WOW64_32KEY, L"CommonDataPath", L"C:\\From32");
    set(KEY_WOW64_32KEY, L"AudioPath", L"C:\\Audio32");
    set(KEY_WOW64_64KEY, L"AudioPath", L"C:\\Audio64");
    set(KEY_WOW64_64KEY, L"NonAudioPath", L"C:\\Seq64");
    auto key = systemRegistry()->openKey(Hive::LocalMachine, keyPath());
    ASSERT_TRUE(key) << key.error().message();
    const std::pair<const char*, const char*> want[] = {
        {"CommonDataPath", "C:\\From32"}, {"AudioPath", "C:\\Audio64"}, {"NonAudioPath", "C:\\Seq64"}};
    for (const auto& [name, value] : want) {
        auto v = (*key)->getString(name);
        ASSERT_TRUE(v) << name << ": " << v.error().message();
        EXPECT_EQ(*v, value) << name;
    }
    EXPECT_FALSE((*key)->getString("Missing"));
}

TEST_F(RegistryViewsFixture, KeyOnlyIn32BitViewOpensAndAbsentKeyIsAnError) {
    EXPECT_FALSE(systemRegistry()->openKey(Hive::LocalMachine, keyPath()));
    set(KEY_WOW64_32KEY, nullptr, L"");
    EXPECT_TRUE(systemRegistry()->openKey(Hive::LocalMachine, keyPath()));
}
