/*
 * Steps through byte strings one UTF-8 sequence at a time. Both replace_invalid_utf8 and
 * decode_utf8 ask utf8_sequence_length about the front of what is left, then drop that many bytes,
 * or one byte when it says 0, so each pass moves on and both place their replacements alike.
 * encode_utf8 goes the other way.
 */
#include "utf8.hpp"

#include <algorithm>

namespace quillmoor {

namespace {

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

}  // namespace

// `bytes` must not be empty, since the lead byte is read before the size is checked.
std::size_t utf8_sequence_length(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // A stray continuation byte such as 0x85 got length 2 above and is refused here; C0 and C1
    // could only begin overlong forms. The size check guards the reads below, so a sequence cut
    // short by the end yields 0.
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
        // A cut-off E2 82 becomes two replacements, one for each byte.
        text += length ? bytes.substr(0, length) : REPLACEMENT_CHARACTER_UTF8;
        bytes.remove_prefix(std::max<std::size_t>(length, 1));
    }
    return text;
}

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string decoded;
    while (!bytes.empty()) {
        const std::size_t length = utf8_sequence_length(bytes);
        if (length == 0) {
            decoded.push_back(REPLACEMENT_CHARACTER);
            bytes.remove_prefix(1);
            continue;
        }
        const auto lead = static_cast<unsigned char>(bytes[0]);
        // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
        // 82 AC starts as 0x2, then grows to 0x82 and 0x20AC.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i)
            c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
        decoded.push_back(c);
        bytes.remove_prefix(length);
    }
    return decoded;
}

std::string encode_utf8(std::u32string_view text) {
    std::string encoded;
    for (const char32_t c : text) {
        if (c < 0x80) {
            encoded.push_back(static_cast<char>(c));
            continue;
        }
        const std::size_t length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        constexpr unsigned char lead_marks[] = {0, 0, 0xC0, 0xE0, 0xF0};
        // The mark is indexed by length. U+20AC has length 3, so E0 | (0x20AC >> 12) gives E2.
        encoded.push_back(static_cast<char>(lead_marks[length] | (c >> (6 * (length - 1)))));
        for (std::size_t i = length - 1; i > 0; --i)
            encoded.push_back(static_cast<char>(0x80 | ((c >> (6 * (i - 1))) & 0x3F)));
    }
    return encoded;
}

}  // namespace quillmoor
