#pragma once
// An event log that keeps its events as "info 1 message" lines for tests.
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/services.hpp"

namespace lumitrove::testutil {

struct RecordedEvents : platform::EventLog {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    void write(platform::EventType type, uint32_t id, std::string_view message) override {
        const char* t = type == platform::EventType::Warning ? "warning" : type == platform::EventType::Error ? "error" : "info";
        lines->push_back(std::string(t) + " " + std::to_string(id) + " " + std::string(message));
    }
};

}  // namespace lumitrove::testutil
