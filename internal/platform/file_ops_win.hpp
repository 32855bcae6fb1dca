#pragma once
// Windows only: what the file facilities hand to the system, for tests that compare it exactly
// (Wine keeps a file's security only as far as a Unix mode can say it).
#include <string>

namespace lumitrove::platform {

// The security descriptor private files and folders are given in the call that creates them, as
// SDDL text (its DACL part); empty when it cannot be built.
std::string privateCreationDescriptorText();

}  // namespace lumitrove::platform
