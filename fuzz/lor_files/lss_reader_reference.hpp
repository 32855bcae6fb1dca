#pragma once
// The show-file tokenizer as it was before the single-scan one: every nesting level walks its whole
// text again. Slow, but plainly the procedure the format is defined by, so the differential fuzz
// target and the bench hold the shipped tokenizer against it. Not linked into any program.
#include <string_view>

#include "internal/core/lor/lss_reader.hpp"

namespace lumitrove::lor::reference {

TokenList tokenizeLSS(std::string_view text);
// parseLSSContent with the reference tokenizer.
LSSShow parseLSSContent(std::string_view content, std::string_view path, const Logger& log);

}  // namespace lumitrove::lor::reference
