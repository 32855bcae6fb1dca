#include "internal/core/runtime/error.hpp"

#include <cstring>

namespace lumitrove {

Error errnoError(int err, std::string_view op, std::string_view path) {
    std::string msg;
    if (!op.empty()) msg += std::string(op) + " ";
    if (!path.empty()) msg += std::string(path) + ": ";
    msg += std::strerror(err);
    return Error(msg, "system_error");
}

}  // namespace lumitrove
