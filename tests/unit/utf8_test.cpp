// UTF-8 from the network: the repair and the decoding to code points agree.
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmoor {
namespace {

const std::string FFFD(REPLACEMENT_CHARACTER_UTF8);

TEST(Utf8, WellFormedTextDecodesAndComesBackUnchanged) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, 😀
    EXPECT_EQ(decode_utf8(text), std::u32string(U"a\u00E9\u20AC\U0001F600"));
    EXPECT_EQ(encode_utf8(decode_utf8(text)), text);
    EXPECT_EQ(replace_invalid_utf8(text), text);
}

TEST(Utf8, EachByteThatStartsNoSequenceBecomesOneReplacement) {
    const std::pair<std::string, std::string> cases[] = {
        {"\x80", FFFD},                                   // a lone continuation byte
        {"\xC0\xAF", FFFD + FFFD},                        // overlong
        {"\xE0\x80\x80", FFFD + FFFD + FFFD},             // overlong, three bytes
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},             // a surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\xE2\x82 z", FFFD + FFFD + " z"},               // cut short by another character
        {"x\xE2\x82", "x" + FFFD + FFFD},                 // cut short by the end
        {"\xFFz", FFFD + "z"},
    };
    for (const auto& [bytes, repaired] : cases) {
        EXPECT_EQ(replace_invalid_utf8(bytes), repaired) << testing::PrintToString(bytes);
        EXPECT_EQ(encode_utf8(decode_utf8(bytes)), repaired) << testing::PrintToString(bytes);
    }
}

TEST(Utf8, SequenceLengthOfTheFirstCharacter) {
    EXPECT_EQ(utf8_sequence_length("a"), 1u);
    EXPECT_EQ(utf8_sequence_length("\xC3\xA9!"), 2u);
    EXPECT_EQ(utf8_sequence_length("\xF0\x9F\x98\x80"), 4u);
    EXPECT_EQ(utf8_sequence_length("\xF0\x9F\x98"), 0u);
    EXPECT_EQ(utf8_sequence_length("\xC1\x81"), 0u);
}

}  // namespace
}  // namespace quillmoor
