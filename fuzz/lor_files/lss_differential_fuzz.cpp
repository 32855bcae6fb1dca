// The shipped show-file tokenizer against the reference one (each level walking its text again):
// both must give the same tokens and the same show, every field of it, for any input. Reading
// show text cannot fail (only the path, the file and its size can), so there is no error to compare.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/lor_files/lss_reader_reference.hpp"
#include "internal/core/lor/lss_reader.hpp"

namespace {

using lumitrove::lor::Token;
using lumitrove::lor::TokenList;

bool sameTokens(const TokenList& a, const TokenList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].isText() != b[i].isText()) return false;
        if (a[i].isText() ? a[i].text() != b[i].text() : !sameTokens(a[i].list(), b[i].list())) return false;
    }
    return true;
}

[[noreturn]] void differ(const char* what, const std::string& got, const std::string& want) {
    std::fprintf(stderr, "%s differ\n  shipped:   %s\n  reference: %s\n", what, got.c_str(), want.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lumitrove;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const TokenList got = lor::tokenizeLSS(text);
    const TokenList want = lor::reference::tokenizeLSS(text);
    if (!sameTokens(got, want)) differ("tokens", lor::tokenListText(got), lor::tokenListText(want));

    const Logger log = Logger::discard();
    const nlohmann::json shipped = lor::parseLSSContent(text, "/fuzz/show.lss", log);
    const nlohmann::json reference = lor::reference::parseLSSContent(text, "/fuzz/show.lss", log);
    if (shipped != reference) {
        const auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
        differ("shows", dump(shipped), dump(reference));
    }
    return 0;
}
