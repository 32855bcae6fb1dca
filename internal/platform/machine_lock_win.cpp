#include <windows.h>

#include "internal/platform/machine_lock.hpp"
#include "internal/platform/process_info.hpp"
#include "internal/platform/system.hpp"
#include "internal/platform/win_text.hpp"

namespace lumitrove::platform {

namespace {

class MutexLock final : public MachineLock {
public:
    explicit MutexLock(HANDLE h) : h_(h) {}
    ~MutexLock() override { CloseHandle(h_); }

private:
    HANDLE h_;
};

}  // namespace

MachineLockClaim claimMachineLock(std::string_view name, const std::filesystem::path& sharedDir) {
    MachineLockClaim claim;
    // The mutex exists while any process keeps a handle to it; owning it is not needed.
    const std::wstring full = L"Global\\" + win::widen(name) + L"-" + win::widen(folderTag(sharedDir));
    HANDLE h = CreateMutexW(nullptr, FALSE, full.c_str());
    const DWORD err = GetLastError();
    if (h && err != ERROR_ALREADY_EXISTS) {
        claim.held = std::make_unique<MutexLock>(h);
        return claim;
    }
    if (h) CloseHandle(h);
    // Another user's mutex exists too, but its default security refuses us the handle.
    if (!h && err != ERROR_ACCESS_DENIED) {
        claim.error = Error("CreateMutex " + win::narrow(full) + ": " + win::errorText(err));
        return claim;
    }
    claim.heldElsewhere = true;
    // The mutex cannot say who holds it; the other copy of this program can.
    for (const auto& p : processesNamed(executablePath().filename().string()))
        if (p.session) {
            claim.holderSession = p.session;
            break;
        }
    return claim;
}

}  // namespace lumitrove::platform
