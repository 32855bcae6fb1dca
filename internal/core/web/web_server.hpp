#pragma once
// The configuration HTTP server: a coroutine per connection on the connector's executor, the
// handlers on the blocking pool, and a graceful shutdown with a time limit.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/core/runtime/context.hpp"
#include "internal/core/runtime/error.hpp"
#include "internal/core/runtime/log.hpp"
#include "internal/core/web/web_api.hpp"

namespace lumitrove::web {

namespace asio = boost::asio;

inline constexpr unsigned short kDefaultWebPort = 8089;
inline constexpr std::chrono::seconds kShutdownLimit{5};

// How long and how often an address that another program holds is tried again at start: a
// connector that was just restarted finds its page's port held for a moment by the one before.
struct BindPatience {
    std::chrono::nanoseconds limit = std::chrono::seconds(5);
    std::chrono::nanoseconds every = std::chrono::milliseconds(250);
};

struct ListenConfig {
    unsigned short port = kDefaultWebPort;
    std::vector<asio::ip::address> addresses;  // loopback by default
};

// PORT (absent or empty: 8089) and LUMITROVE_WEB_BIND (absent or empty: 127.0.0.1 and ::1).
Result<ListenConfig> listenConfigFrom(const std::optional<std::string>& port,
                                      const std::optional<std::string>& bind);
Result<ListenConfig> listenConfigFromEnv();
// ":8089", as the start line prints it after "http://localhost".
std::string listenAddressText(const ListenConfig& cfg);

class WebServer : public std::enable_shared_from_this<WebServer> {
public:
    // Handlers run on `blocking`; connections on `ex`.
    WebServer(asio::any_io_executor ex, asio::any_io_executor blocking, std::shared_ptr<const WebApi> api,
              Logger log);
    ~WebServer();

    // Binds every address; succeeds when at least one could be bound.
    Status listen(const ListenConfig& cfg);
    // listen, but while an address is in use by another program every address is tried again
    // (so the page does not come up on some only) until patience runs out or ctx is cancelled;
    // the first wait is logged. The result is that of the last try.
    asio::awaitable<Status> listenPatiently(const ListenConfig& cfg, BindPatience patience, ContextPtr ctx);
    std::vector<asio::ip::tcp::endpoint> localEndpoints() const;
    // Starts accepting.
    void start();
    // Stops accepting, lets open requests finish and closes idle connections; connections still
    // open at the limit are closed and the result is an error.
    asio::awaitable<Status> shutdown(std::chrono::nanoseconds limit);

    std::size_t openConnections() const;

private:
    struct Conn;
    struct BindFailure {
        Error error;
        bool inUse;
    };
    // Binds what it can of cfg's addresses; the failures of the others.
    std::vector<BindFailure> bindAll(const ListenConfig& cfg);
    // listen's result from bindAll's failures.
    Status settle(const std::vector<BindFailure>& failed);
    asio::awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
    asio::awaitable<void> session(std::shared_ptr<Conn> conn);
    void closeIdle();
    void closeAll();

    asio::any_io_executor ex_;
    asio::any_io_executor blocking_;
    std::shared_ptr<const WebApi> api_;
    Logger log_;
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
    mutable std::mutex mu_;
    std::set<std::shared_ptr<Conn>> conns_;
    bool stopping_ = false;
};

// Serves the page until ctx is cancelled (the connector's interrupt/terminate signal), then shuts
// down gracefully within 5 s. Logs and returns when the server cannot start.
asio::awaitable<void> startWebConfig(WebDeps deps, asio::any_io_executor blocking, ContextPtr ctx,
                                     BindPatience patience = {});

// The process-wide slot of a server that stopWebServer shuts down.
class WebServerSlot {
public:
    void set(std::shared_ptr<WebServer> server);
    std::shared_ptr<WebServer> take();

private:
    std::mutex mu_;
    std::shared_ptr<WebServer> server_;
};

// Shuts down the server in the slot (if any) within 5 s and empties the slot. Blocks; call it off
// the executor's threads.
void stopWebServer(WebServerSlot& slot, asio::any_io_executor ex, const Logger& log);

}  // namespace lumitrove::web
