/*
 * Checks the length framing that three transports put around a payload. The first table feeds bare
 * header bytes to read_packet_header; the parameterized test goes the other way, building packets
 * with frame_packet and pulling them off a shared stream with take_packet. The remaining tests
 * cover padding, refused payload sizes and the mapping between transports and their tags.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "transport_packets.hpp"

namespace quillmoor::peers {
namespace {

struct HeaderCase {
    const char* name;
    Transport transport;
    Bytes start;
    // Counts the header as well as the payload: abridged 0x02 means 2 words, so 2 * 4 + 1 = 9. In
    // the long form 0x7F is followed by a three-byte little-endian word count, so 3 * 4 + 4 = 16.
    // Intermediate lengths are in bytes: 0x0111 is 273, plus 4 gives 277.
    std::optional<std::size_t> packet_size;  // nothing: the header is incomplete
    // Travels in the top bit of the abridged first byte (0x82 is 0x02 with it set) or of the last
    // intermediate length byte, and must not leak into the size.
    bool quick_ack;
};

TEST(PacketHeader, ReadsTheLengthRules) {
    const std::vector<HeaderCase> table{
        {"abridged short", Transport::abridged, {0x02}, 9, false},
        {"abridged short with quick ack", Transport::abridged, {0x82}, 9, true},
        {"abridged long", Transport::abridged, {0x7F, 0x03, 0x00, 0x00}, 16, false},
        {"abridged long with quick ack", Transport::abridged, {0xFF, 0x03, 0x00, 0x00}, 16, true},
        {"abridged long, header cut", Transport::abridged, {0x7F, 0x03}, std::nullopt, false},
        {"abridged empty", Transport::abridged, {}, std::nullopt, false},
        {"intermediate with quick ack",
         Transport::intermediate,
         {0x10, 0x00, 0x00, 0x80},
         20,
         true},
        {"padded intermediate",
         Transport::padded_intermediate,
         {0x11, 0x01, 0x00, 0x00},
         277,
         false},
        {"intermediate, header cut",
         Transport::intermediate,
         {0x10, 0x00, 0x00},
         std::nullopt,
         false},
    };
    for (const HeaderCase& c : table) {
        const auto header = read_packet_header(c.transport, c.start);
        // Stops the test on a mismatch, so the dereference of packet_size below is reached only
        // when it holds a value.
        ASSERT_EQ(header.has_value(), c.packet_size.has_value()) << c.name;
        if (header) {
            EXPECT_EQ(header->packet_size(), *c.packet_size) << c.name;
            EXPECT_EQ(header->quick_ack, c.quick_ack) << c.name;
        }
    }
}

struct PacketFramingCase {
    const char* name;
    Transport transport;
    std::size_t payload_size;
    std::size_t header_size;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PacketFramingCase.
void PrintTo(const PacketFramingCase& c, std::ostream* out) {
    *out << c.name;
}

class FramingTest : public testing::TestWithParam<PacketFramingCase> {};

TEST_P(FramingTest, FramedPacketsComeBackWholeFromAStream) {
    const auto [name, transport, payload_size, header_size] = GetParam();
    const Bytes first = frame_packet(transport, random_bytes(payload_size));
    const Bytes second = frame_packet(transport, random_bytes(payload_size), true);
    Bytes stream = concat(first, second);
    // One byte is too little for a packet in any of the cases, so the third take_packet must
    // return nothing and leave that byte in the stream.
    stream.push_back(first[0]);  // the start of a third packet

    const auto taken_first = take_packet(transport, stream);
    const auto taken_second = take_packet(transport, stream);
    ASSERT_TRUE(taken_first && taken_second);
    EXPECT_EQ(taken_first->bytes, first);
    EXPECT_EQ(taken_first->header_size, header_size);
    EXPECT_FALSE(taken_first->quick_ack);
    EXPECT_EQ(taken_second->bytes, second);
    EXPECT_TRUE(taken_second->quick_ack);
    EXPECT_FALSE(take_packet(transport, stream));
    EXPECT_EQ(stream.size(), 1U);
}

// 504 bytes are 126 words, the last count that fits in one byte; 508 are 127, which is 0x7F, the
// long form's marker. The case names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    testing::Values(PacketFramingCase{"abridged_one_word", Transport::abridged, 4, 1},
                    PacketFramingCase{"abridged_last_short_form", Transport::abridged, 504, 1},
                    PacketFramingCase{"abridged_first_long_form", Transport::abridged, 508, 4},
                    PacketFramingCase{"abridged_large", Transport::abridged, 70000, 4},
                    PacketFramingCase{"intermediate_odd", Transport::intermediate, 5, 4},
                    PacketFramingCase{"intermediate_large", Transport::intermediate, 70000, 4},
                    PacketFramingCase{"padded_intermediate", Transport::padded_intermediate, 16,
                                      4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Framing, PaddedIntermediateAddsUpToFifteenBytes) {
    for (int i = 0; i < 50; ++i) {
        // Parentheses matter: this is sixteen bytes of value 1, while braces would give two bytes.
        const Bytes packet = frame_packet(Transport::padded_intermediate, Bytes(16, 1));
        EXPECT_GE(packet.size(), 4U + 16);
        EXPECT_LE(packet.size(), 4U + 16 + 15);
    }
}

// The abridged length counts four-byte words, so 6 bytes cannot be expressed.
TEST(Framing, AbridgedRefusesPayloadsThatAreNotWholeWords) {
    EXPECT_THROW(frame_packet(Transport::abridged, Bytes(6)), std::invalid_argument);
}

TEST(ProtoTags, NameTheirTransports) {
    for (Transport transport :
         {Transport::abridged, Transport::intermediate, Transport::padded_intermediate})
        EXPECT_EQ(transport_of(tag_of(transport)), transport);
    EXPECT_FALSE(transport_of(ProtoTag{0xEF, 0xEF, 0xEF, 0xEE}));
}

}  // namespace
}  // namespace quillmoor::peers
