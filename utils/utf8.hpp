// Text from the network as valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoor {

// The length of the well-formed UTF-8 sequence `bytes` starts with, or 0 when none does.
std::size_t utf8_sequence_length(std::string_view bytes);

// `bytes` with each byte that starts no well-formed sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace quillmoor
