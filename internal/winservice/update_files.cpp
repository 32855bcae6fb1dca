#include "internal/winservice/update_files.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <vector>

#include "internal/platform/file_ops.hpp"
#include "internal/platform/utf8_path.hpp"

namespace lumitrove::winservice {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest, &len);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += digits[digest[i] >> 4];
        s += digits[digest[i] & 15];
    }
    return s;
}

Result<std::string> sha256OfFile(const std::filesystem::path& path) {
    auto in = platform::openForReading(path);
    if (!in) return in.error();
    Sha256 sha;
    std::vector<char> buf(256 * 1024);
    for (;;) {
        auto n = in->read(buf.data(), buf.size());
        if (!n) return n.error();
        if (*n == 0) break;
        sha.update(std::string_view(buf.data(), *n));
    }
    return sha.hex();
}

bool isSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::optional<std::string> readInstalledVersion(const std::filesystem::path& installDir) {
    auto text = platform::readFileNoFollow(installDir / platform::pathFromUtf8(kInstalledVersionFile), 4096);
    if (!text) return std::nullopt;
    std::string_view v = *text;
    v = v.substr(0, v.find_first_of("\r\n"));
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

std::string installedVersionText(std::string_view version) { return std::string(version) + "\n"; }

}  // namespace lumitrove::winservice
