// Text from the network as valid UTF-8, and UTF-8 as code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoor {

// U+FFFD, the stand-in for bytes that are no text, as UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER_UTF8 = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence `bytes` starts with, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes);

// `bytes` with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// The code points of `bytes`, with the same replacements as replace_invalid_utf8.
std::u32string decode_utf8(std::string_view bytes);

std::string encode_utf8(std::u32string_view text);

}  // namespace quillmoor
