#pragma once
// Fakes shared by the bridge tests: a message sender that decodes what it is given, and an
// in-memory media catalogue.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/cloud/client_message.hpp"
#include "internal/core/cloud/codec.hpp"
#include "internal/core/fpp/media_lookup.hpp"

namespace lumitrove::testing {

struct SentMessage {
    bool optional = false;  // sent with sendOptionalWsMessage
    uint8_t type = 0;
    cloud::ClientMessage msg;
};

class FakeSender final : public cloud::MessageSender {
public:
    Status sendWsMessage(uint8_t type, std::vector<uint8_t> payload) override {
        return record(false, type, payload, queueError);
    }
    Status sendOptionalWsMessage(uint8_t type, std::vector<uint8_t> payload, WriteErrorHandler onWriteError) override {
        // As on a real connection, a failed write is reported after the call has returned.
        if (optionalError) {
            if (onWriteError) onWriteError(*optionalError);
            return ok();
        }
        return record(true, type, payload, optionalError);
    }

    std::vector<SentMessage> sent() const {
        std::lock_guard lk(mu_);
        return sent_;
    }
    // Waits (bounded) until at least n messages were sent; returns what was sent.
    std::vector<SentMessage> waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, limit, [&] { return sent_.size() >= n; });
        return sent_;
    }
    void clear() {
        std::lock_guard lk(mu_);
        sent_.clear();
    }

    Status queueError;     // returned (after recording nothing) by the queued send when set
    Status optionalError;  // handed to the optional send's write-error handler when set

private:
    Status record(bool optional, uint8_t type, const std::vector<uint8_t>& payload, const Status& fail) {
        if (fail) return fail;
        SentMessage m{optional, type, {}};
        auto r = cloud::UnmarshalMsg(m.msg, payload);
        if (r.error || !r.rest.empty()) m.msg.MsgType = "<undecodable>";
        {
            std::lock_guard lk(mu_);
            sent_.push_back(std::move(m));
        }
        cv_.notify_all();
        return ok();
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SentMessage> sent_;
};

class FakeMedia final : public fpp::MediaLookup {
public:
    explicit FakeMedia(std::map<std::string, std::string> table = {}) : table_(std::move(table)) {}
    std::string retrieveHash(const std::string& name) const override {
        auto it = table_.find(name);
        return it == table_.end() ? "" : it->second;
    }
    std::string getHashFromMediaFileNameIgnoreExten(const std::string& name) const override {
        auto stem = [](const std::string& s) { return s.substr(0, s.rfind('.')); };
        for (auto& [k, v] : table_)
            if (stem(k) == stem(name)) return v;
        return "";
    }

private:
    std::map<std::string, std::string> table_;
};

}  // namespace lumitrove::testing
