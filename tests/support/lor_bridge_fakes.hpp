#pragma once
// Test support for the LOR bridge: a sender that records decoded cloud messages, sequence-file text,
// and integration dependencies whose outside parties (hashing, LOR's API) are faked.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/cloud/codec.hpp"
#include "internal/core/lor/integration.hpp"

namespace lumitrove::testing {

class FakeSender final : public cloud::MessageSender {
public:
    Status sendWsMessage(uint8_t type, std::vector<uint8_t> payload) override {
        std::lock_guard lock(mu);
        if (refuse) return Error("send queue is full");
        EXPECT_EQ(type, 1);
        cloud::ClientMessage m;
        auto r = cloud::UnmarshalMsg(m, payload);
        EXPECT_FALSE(r.error);
        sent.push_back(m);
        return ok();
    }
    Status sendOptionalWsMessage(uint8_t, std::vector<uint8_t>, WriteErrorHandler) override { return ok(); }
    std::vector<cloud::ClientMessage> take() {
        std::lock_guard lock(mu);
        auto out = std::move(sent);
        sent.clear();
        return out;
    }
    std::mutex mu;
    std::vector<cloud::ClientMessage> sent;
    bool refuse = false;
};

// A sequence file naming its music file (none when music is empty) and its length.
inline std::string sequenceXml(const std::string& music, int centiseconds) {
    std::string attr = music.empty() ? "" : " musicFilename=\"" + music + "\"";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<sequence saveFileVersion=\"14\"" + attr +
           " totalCentiseconds=\"" + std::to_string(centiseconds) + "\">\n  <channels/>\n</sequence>\n";
}

// Hashes are "hash-<stem>" of existing files; LOR's player API is never reachable.
inline lor::LORDeps fakeLorDeps(Runtime& rt, Scheduler& sched, Logger log, cloud::MessageSender& sender) {
    lor::LORDeps d;
    d.runtime = &rt;
    d.scheduler = &sched;
    d.log = std::move(log);
    d.sender = &sender;
    d.hasher = [](const std::string& p) {
        return std::filesystem::exists(p) ? "hash-" + std::filesystem::path(p).stem().string() : "";
    };
    d.httpGet = [](const std::string&, std::chrono::nanoseconds, size_t, ContextPtr) -> Result<lor::HttpAnswer> {
        return Error("no LOR here");
    };
    d.pause = [](std::chrono::nanoseconds, ContextPtr) { return true; };
    return d;
}

}  // namespace lumitrove::testing
