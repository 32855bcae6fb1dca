#include "internal/core/fpp/preload.hpp"

#include "internal/core/cloud/codec.hpp"

namespace lumitrove::fpp {

void sendPositionReport(const Logger& log, cloud::MessageSender& sender, const std::string& hash, double position,
                        double receiptMs) {
    cloud::ClientMessage msg;
    msg.MsgType = "pos";
    msg.Hash = hash;
    msg.Position = position;
    msg.Timestamp = receiptMs;
    auto report = [log](const Error& err) { log.error("Failed to send position message", "Error", err); };
    if (auto err = sender.sendOptionalWsMessage(static_cast<uint8_t>(cloud::WireType::Message), cloud::marshal(msg), report))
        report(*err);
}

void queueCommandReport(const Logger& log, cloud::MessageSender& sender, const std::string& hash,
                        const std::string& command) {
    cloud::ClientMessage msg;
    msg.MsgType = "cmd";
    msg.Hash = hash;
    msg.Command = command;
    if (auto err = sender.sendWsMessage(static_cast<uint8_t>(cloud::WireType::Message), cloud::marshal(msg)))
        log.error("Failed to send command message", "Error", *err);
}

void sendPreload(const Logger& log, cloud::MessageSender& sender, const std::vector<std::string>& hashes,
                 const std::string& firstName) {
    cloud::ClientMessage msg;
    msg.MsgType = "nxt";
    msg.Hashes = hashes;
    auto bytes = cloud::marshal(msg);
    log.info("Preloading next song", "Media File", firstName);
    if (auto err = sender.sendWsMessage(static_cast<uint8_t>(cloud::WireType::Message), std::move(bytes)))
        log.error("Failed to send preload message", "Error", *err);
}

void preloadMediaFile(const Logger& log, cloud::MessageSender& sender, const std::string& hash,
                      const std::string& fileName) {
    if (hash.empty()) return;
    sendPreload(log, sender, {hash}, fileName);
}

}  // namespace lumitrove::fpp
