#pragma once
// A loopback HTTP server standing in for FPP's local API: fixed replies by request target, and
// an optional stall to exercise time-outs.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace lumitrove::testing {

class FakeFppApi {
public:
    FakeFppApi() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeFppApi() {
        {
            std::lock_guard lk(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        // A blocking accept is not woken by close(); a connection wakes it.
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }

    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    void reply(const std::string& target, int status, std::string body) {
        std::lock_guard lk(mu_);
        replies_[target] = {status, std::move(body)};
    }
    // The reply to target promises more body than it sends, then the connection closes.
    void cutShort(const std::string& target) {
        std::lock_guard lk(mu_);
        cut_.insert(target);
    }
    void stall(std::chrono::milliseconds d) {
        std::lock_guard lk(mu_);
        stall_ = d;
    }
    std::vector<std::string> targets() const {
        std::lock_guard lk(mu_);
        return targets_;
    }

private:
    void serve() {
        namespace http = boost::beast::http;
        for (;;) {
            boost::asio::ip::tcp::socket sock(io_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            if (ec) return;
            {
                std::lock_guard lk(mu_);
                if (stopping_) return;
            }
            boost::beast::flat_buffer buf;
            http::request<http::string_body> req;
            http::read(sock, buf, req, ec);
            if (ec) continue;
            std::pair<int, std::string> answer{404, "not found"};
            std::chrono::milliseconds stall{0};
            bool cut = false;
            {
                std::unique_lock lk(mu_);
                targets_.push_back(std::string(req.target()));
                if (auto it = replies_.find(std::string(req.target())); it != replies_.end()) answer = it->second;
                stall = stall_;
                cut = cut_.count(std::string(req.target())) > 0;
                if (stall.count() > 0 && cv_.wait_for(lk, stall, [&] { return stopping_; })) return;
            }
            http::response<http::string_body> res{static_cast<http::status>(answer.first), 11};
            res.body() = answer.second;
            res.prepare_payload();
            if (cut) res.content_length(answer.second.size() + 100);
            http::write(sock, res, ec);
            sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::chrono::milliseconds stall_{0};
    std::map<std::string, std::pair<int, std::string>> replies_;
    std::set<std::string> cut_;
    std::vector<std::string> targets_;
};

}  // namespace lumitrove::testing
