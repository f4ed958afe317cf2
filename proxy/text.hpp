// Small helpers for ASCII text: the blanks trimmed, letters lowered.
#pragma once

#include <string>
#include <string_view>

namespace quillmoor {

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view ASCII_BLANKS = " \t\n\v\f\r";

inline std::string_view strip(std::string_view text, std::string_view blanks = ASCII_BLANKS) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

inline std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

}  // namespace quillmoor
