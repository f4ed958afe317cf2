/*
 * Lowers text byte by byte through the C library, so names that differ only in case compare equal.
 */
#include "gateway_script.hpp"

#include <algorithm>
#include <cctype>

namespace quillmoor::peers {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace quillmoor::peers
