#pragma once
// The cloud messages both bridges send: positions, playback commands, and the preload message
// ("nxt") that tells the cloud which song to load ahead.
#include <string>
#include <vector>

#include "internal/core/cloud/client_message.hpp"
#include "internal/core/runtime/log.hpp"

namespace lumitrove::fpp {

// "pos" through the optional send; a failure is logged as "Failed to send position message".
void sendPositionReport(const Logger& log, cloud::MessageSender& sender, const std::string& hash, double position,
                        double receiptMs);
// "cmd" through the queue; a failure is logged as "Failed to send command message".
void queueCommandReport(const Logger& log, cloud::MessageSender& sender, const std::string& hash,
                        const std::string& command);

// Queues "nxt" with one hash; does nothing for an empty hash.
void preloadMediaFile(const Logger& log, cloud::MessageSender& sender, const std::string& hash,
                      const std::string& fileName);

// Encodes and queues "nxt" with these hashes (empty ones included, in order).
void sendPreload(const Logger& log, cloud::MessageSender& sender, const std::vector<std::string>& hashes,
                 const std::string& firstName);

}  // namespace lumitrove::fpp
