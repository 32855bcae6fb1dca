#pragma once
// The built agent program, with its data folder in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/companions/test_util.hpp"

namespace lumitrove::agent {

class AgentProgram : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    std::filesystem::path data = tmp / "pd";
    std::string logText() { return testutil::readFile(data / "Lumitrove" / "LOR" / "logs" / "service-install.log"); }
};

}  // namespace lumitrove::agent
