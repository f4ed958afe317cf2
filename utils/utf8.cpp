/*
 * Checks UTF-8 one sequence at a time; the replacement loop walks its input by the lengths that
 * check returns.
 */
#include "utf8.hpp"

#include <algorithm>

namespace quillmoor {

std::size_t utf8_sequence_length(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // Read without a size check, so `bytes` must not be empty.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Also turns away stray continuation bytes, given length 2 above, and cut-off sequences,
    // before the reads below could pass the end.
    if (lead < 0xC2 || lead > 0xF4 || bytes.size() < length) return 0;
    // The second byte's narrower ranges rule out overlong forms, surrogates and
    // code points above U+10FFFF.
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = utf8_sequence_length(bytes);
        text += length ? bytes.substr(0, length) : "\xEF\xBF\xBD";
        // A failure skips one byte, so the loop still advances and "\xE2" before "A" costs only
        // itself.
        bytes.remove_prefix(std::max<std::size_t>(length, 1));
    }
    return text;
}

}  // namespace quillmoor
