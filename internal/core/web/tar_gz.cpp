#include "internal/core/web/tar_gz.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace lumitrove::web {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kOutBuffer = 32 * 1024;
constexpr char kZeros[2 * kBlock] = {};

// Writes value as width-1 octal digits and a NUL; false when it does not fit.
bool fitsOctal(uint64_t value, size_t width) { return value >> (3 * (width - 1)) == 0; }

bool putOctal(char* field, size_t width, uint64_t value) {
    if (!fitsOctal(value, width)) return false;
    field[width - 1] = '\0';
    for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
    return true;
}

bool plainAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// One pax record, "<length> <key>=<value>\n", where length counts the whole record.
std::string paxRecord(std::string_view key, std::string_view value) {
    size_t body = 1 + key.size() + 1 + value.size() + 1;
    size_t len = body + 1;
    while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
    return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

std::string ustarBlock(std::string_view name, uint32_t mode, uint64_t size, uint64_t mtime, char type) {
    std::array<char, kBlock> h{};
    std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
    putOctal(&h[100], 8, mode & 07777);
    putOctal(&h[108], 8, 0);
    putOctal(&h[116], 8, 0);
    putOctal(&h[124], 12, size);
    putOctal(&h[136], 12, mtime);
    std::memset(&h[148], ' ', 8);
    h[156] = type;
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    putOctal(&h[329], 8, 0);
    putOctal(&h[337], 8, 0);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    putOctal(&h[148], 7, sum);  // six digits and a NUL, then the space already there
    return std::string(h.data(), h.size());
}

size_t padding(uint64_t n) { return static_cast<size_t>((kBlock - n % kBlock) % kBlock); }

}  // namespace

std::string tarHeader(const TarEntry& e) {
    const bool longName = e.name.size() > 100 || !plainAscii(e.name);
    const bool bigSize = !fitsOctal(e.size, 12);
    const bool oddTime = e.mtime < 0 || !fitsOctal(static_cast<uint64_t>(e.mtime), 12);
    const uint64_t mtime = e.mtime < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(e.mtime), 077777777777);

    std::string ustarName = e.name;
    if (longName) {
        ustarName.resize(std::min<size_t>(ustarName.size(), 100));
        for (auto& c : ustarName)
            if (c < 0x20 || c >= 0x7f) c = '_';
    }
    std::string out;
    if (longName || bigSize || oddTime) {
        std::string records;
        if (longName) records += paxRecord("path", e.name);
        if (bigSize) records += paxRecord("size", std::to_string(e.size));
        if (oddTime) records += paxRecord("mtime", std::to_string(e.mtime));
        out = ustarBlock(("PaxHeader/" + ustarName).substr(0, 100), 0644, records.size(), mtime, 'x');
        out += records;
        out.append(padding(records.size()), '\0');
    }
    out += ustarBlock(ustarName, e.mode, bigSize ? 0 : e.size, mtime, '0');
    return out;
}

struct TarGzWriter::Zlib {
    z_stream s{};
    bool ready = false;
    std::string buf = std::string(kOutBuffer, '\0');
    ~Zlib() {
        if (ready) deflateEnd(&s);
    }
};

TarGzWriter::TarGzWriter(std::function<bool(std::string_view)> out) : z_(std::make_unique<Zlib>()), out_(std::move(out)) {
    // 16 added to the window bits asks zlib for the gzip wrapper rather than zlib's own.
    if (deflateInit2(&z_->s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK)
        z_->ready = true;
    else
        failed_ = Error("gzip: out of memory");
}

TarGzWriter::~TarGzWriter() = default;

Status TarGzWriter::deflateSome(std::string_view in, int flush) {
    if (failed_) return failed_;
    auto& s = z_->s;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        s.next_out = reinterpret_cast<Bytef*>(z_->buf.data());
        s.avail_out = static_cast<uInt>(z_->buf.size());
        int r = deflate(&s, flush);
        if (r == Z_STREAM_ERROR) return failed_ = Error("gzip: stream error");
        size_t have = z_->buf.size() - s.avail_out;
        if (have > 0 && !out_(std::string_view(z_->buf.data(), have)))
            return failed_ = Error("io: read/write on closed pipe");
        if (flush == Z_FINISH ? r == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) return ok();
    }
}

Status TarGzWriter::finishEntry() {
    if (!inEntry_) return ok();
    if (left_ > 0) return failed_ = Error("archive/tar: missed writing " + std::to_string(left_) + " bytes");
    inEntry_ = false;
    return deflateSome(std::string_view(kZeros, padding(written_)), Z_NO_FLUSH);
}

Status TarGzWriter::writeHeader(const TarEntry& e) {
    if (closed_) return Error("archive/tar: write after close");
    if (auto err = finishEntry()) return err;
    if (auto err = deflateSome(tarHeader(e), Z_NO_FLUSH)) return err;
    inEntry_ = true;
    left_ = e.size;
    written_ = 0;
    return ok();
}

Status TarGzWriter::writeData(std::string_view data) {
    if (closed_) return Error("archive/tar: write after close");
    if (!inEntry_ || data.size() > left_) return Error("archive/tar: write too long");
    if (auto err = deflateSome(data, Z_NO_FLUSH)) return err;
    left_ -= data.size();
    written_ += data.size();
    return ok();
}

Status TarGzWriter::close() {
    if (closed_) return failed_;
    closed_ = true;
    if (auto err = finishEntry()) return err;
    return deflateSome(std::string_view(kZeros, sizeof kZeros), Z_FINISH);
}

}  // namespace lumitrove::web
