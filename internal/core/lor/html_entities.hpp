#pragma once
// The 252 named character entities of HTML 4, which LOR's sequence files may use beside XML's five.
#include <span>
#include <string>
#include <string_view>

namespace lumitrove::lor {

struct HtmlEntity {
    std::string_view name;
    char32_t codePoint;
};

std::span<const HtmlEntity> htmlEntities();

// A DTD that declares every HTML 4 entity XML does not predefine (amp, lt, gt, quot are left out),
// to be handed to an XML parser as its external subset.
const std::string& htmlEntitiesDTD();

}  // namespace lumitrove::lor
