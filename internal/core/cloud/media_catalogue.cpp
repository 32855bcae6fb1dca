#include "internal/core/cloud/media_catalogue.hpp"
#include "internal/platform/std_io.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace lumitrove::cloud {

namespace {

std::string toHex(const unsigned char* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0x0f];
    }
    return out;
}

std::string_view withoutExtension(std::string_view name) {
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace

std::string calculateSHA256(const std::filesystem::path& path, const Logger& log) {
    const std::string shown = platform::pathToUtf8(path);
    log.debug("Calculating SHA", "file path", shown);
    std::FILE* f = platform::openForBinaryRead(shown);
    if (!f) {
        log.error("Failed to open file to calculate hash", "File Path", shown, "Error",
                  "open " + shown + ": " + std::strerror(errno));
        return "";
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(32 * 1024);
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n > 0) EVP_DigestUpdate(md.get(), buf.data(), n);
        if (n < buf.size()) {
            if (std::ferror(f)) {
                log.error("Failed to copy file while calculating hash", "File Path", shown, "Error",
                          "read " + shown + ": " + std::strerror(errno));
                return "";
            }
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    return toHex(digest, len).substr(0, 24);
}

std::string getFileName(std::string_view path) {
    auto slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string SignCacheRequest(std::string_view message, std::string_view key) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &len);
    return toHex(mac, len);
}

std::string MediaCache::retrieveHash(const std::string& fileName) const {
    std::shared_lock g(mu_);
    auto it = table_.find(fileName);
    return it == table_.end() ? "" : it->second;
}

std::string MediaCache::getHashFromMediaFileNameIgnoreExten(std::string_view fileName) const {
    auto wanted = withoutExtension(fileName);
    std::shared_lock g(mu_);
    for (const auto& [key, hash] : table_)
        if (withoutExtension(key) == wanted) return hash;
    return "";
}

size_t MediaCache::getMediaCacheSize() const {
    std::shared_lock g(mu_);
    return table_.size();
}

void MediaCache::replace(MediaTable table) {
    std::unique_lock g(mu_);
    table_ = std::move(table);
}

ClientMessage MediaCache::buildCacheUpdate(std::string_view key, const Logger& log) const {
    log.debug("Sending cache update");
    std::shared_lock g(mu_);
    std::vector<std::string> hashes;
    std::set<std::string> seen;
    for (const auto& [name, hash] : table_)
        if (seen.insert(hash).second) hashes.push_back(hash);
    log.debug("SHAs are appended", "unique_count", hashes.size());
    std::string joined;
    for (const auto& h : hashes) joined += h;
    joined += kProductWord;
    log.debug("Created joined string");
    ClientMessage m;
    m.MsgType = "cch";
    m.Signature = SignCacheRequest(joined, key);
    m.Hashes = std::move(hashes);
    log.debug("Created message with signature");
    return m;
}

}  // namespace lumitrove::cloud
