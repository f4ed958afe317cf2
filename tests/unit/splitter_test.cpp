/*
 * Feeds MsgSplitter a clear stream of transport packets in chosen chunks and checks where it cuts
 * the encrypted result. plain_stream() lays out the packets and encrypt_upstream() encrypts them
 * in one pass as the reference. feed() then runs the same bytes through the splitter with a second
 * cipher stream that starts at the same position, while FrameTally checks every part against the
 * frame it belongs to. Both streams must begin at the same point of the keystream, or the joined
 * parts could not equal the reference.
 */
#include "splitter.hpp"
#include "handshake.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

constexpr std::uint32_t ABRIDGED = PROTO_ABRIDGED_INT;
constexpr std::uint32_t INTERMEDIATE = PROTO_INTERMEDIATE_INT;
constexpr std::uint32_t PADDED = PROTO_PADDED_INTERMEDIATE_INT;

// One transport packet in the clear: its header and that many payload bytes.
struct Packet {
    Bytes header;
    // Kept apart from the length the header claims, so a case can announce a huge packet and
    // supply only 12 bytes of it.
    std::size_t payload;
};

// The length is four bytes, lowest first, and counts the payload without the header: 2996 makes a
// frame of 3000.
Bytes intermediate_header(std::uint32_t len) {
    return {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
            static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
}

// 0x7F announces a three-byte length, lowest byte first, counted in words of four bytes. 3 words
// are 12 payload bytes, or 16 with this header.
Bytes abridged_long_header(std::uint32_t words) {
    return {0x7F, static_cast<std::uint8_t>(words), static_cast<std::uint8_t>(words >> 8),
            static_cast<std::uint8_t>(words >> 16)};
}

Bytes plain_stream(const std::vector<Packet>& packets) {
    Bytes out;
    for (const Packet& p : packets) {
        out.insert(out.end(), p.header.begin(), p.header.end());
        // The filler's value does not matter, since only headers are parsed.
        out.insert(out.end(), p.payload, 0xA5);
    }
    return out;
}

// The splitter takes the upstream in the clear and encrypts it with the
// session's tg_enc; its pieces must be exactly that encrypted stream.
struct Upstream {
    // Kept so that feed() can build its own tg_enc from the start; the one used for the reference
    // has already moved past the whole stream.
    Init relay_init;
    Bytes plain;
    Bytes cipher;
};

Upstream encrypt_upstream(ByteView plain) {
    // The tag is the same whatever protocol a case uses. The splitter learns its framing from its
    // constructor, not from this init.
    const Init relay_init = generate_relay_init(PROTO_TAG_INTERMEDIATE, 2);
    const Bytes secret(16, 0x5A);
    CryptoCtx ctx = build_crypto_ctx(PrekeyAndIv{}, secret, relay_init);
    return {relay_init, Bytes(plain.begin(), plain.end()), ctx.tg_enc.update(plain)};
}

// A frame part as the test sees it: its length, and the length of the frame
// it begins (0 when it carries one on).
struct Part {
    std::size_t size;
    std::size_t opens;
    bool operator==(const Part&) const = default;
};
// Lets a failed comparison show the parts as number pairs.
void PrintTo(const Part& part, std::ostream* out) {
    *out << "{" << part.size << ", " << part.opens << "}";
}

struct Fed {
    std::vector<std::vector<Part>> parts;  // per split() call
    // Stays 0 when flush() hands back nothing.
    std::size_t flushed = 0;
    std::vector<std::size_t> frames;  // the length of every frame begun, in order
    Bytes joined;                     // every part, flushed one included, in order
};

// Takes the parts in, checking that each begins a frame exactly when none is
// unfinished and never runs past its frame.
class FrameTally {
public:
    // Holds a reference, so the Fed must outlive the tally.
    explicit FrameTally(Fed& fed) : fed_(fed) {}

    // Checks one part against the state left by the parts before it, then adds its bytes to the
    // joined stream. Parts have to be passed in the order the splitter gave them.
    void take(const FramePart& part) {
        EXPECT_FALSE(part.bytes.empty());
        EXPECT_EQ(part.opens > 0, left_ == 0) << "a frame begins only when the last is done";
        if (part.opens > 0) {
            fed_.frames.push_back(part.opens);
            left_ = part.opens;
        }
        EXPECT_LE(part.bytes.size(), left_);
        // The min keeps the unsigned count from wrapping when a part runs past its frame. The
        // check above has then failed already, and the tally goes on from 0.
        left_ -= std::min(left_, part.bytes.size());
        fed_.joined.insert(fed_.joined.end(), part.bytes.begin(), part.bytes.end());
    }

private:
    Fed& fed_;
    // Starts at 0, so the very first part must open a frame.
    std::size_t left_ = 0;
};

// Gives the splitter one chunk per split() call, then flushes. One cipher stream serves all the
// calls, because the keystream has to run on from chunk to chunk.
Fed feed(MsgSplitter& splitter, const Upstream& up, const std::vector<std::size_t>& chunks) {
    CtrStream tg_enc = relay_stream_after_init(up.relay_init);
    Fed fed;
    FrameTally tally(fed);
    std::size_t at = 0;
    for (std::size_t n : chunks) {
        // The relay's read buffer: the splitter encrypts it in place.
        Bytes chunk(up.plain.begin() + static_cast<std::ptrdiff_t>(at),
                    up.plain.begin() + static_cast<std::ptrdiff_t>(at + n));
        // Added before the split, so a call that yields nothing still leaves an empty entry and
        // the expected lists line up with the chunks.
        auto& parts = fed.parts.emplace_back();
        for (const FramePart& part : splitter.split(chunk, tg_enc)) {
            parts.push_back({part.bytes.size(), part.opens});
            // Copies the bytes while the chunk they may point into is still alive.
            tally.take(part);
        }
        at += n;
    }
    // Held bytes come back as one part at most, and as a complete frame whose length is just what
    // was held: 5 bytes of a 9-byte packet give {5, 5}. A frame that has already begun leaves
    // nothing to flush.
    const auto held = splitter.flush();
    EXPECT_LE(held.size(), 1u);
    for (const FramePart& part : held) {
        EXPECT_EQ(part.opens, part.bytes.size()) << "what was held is a frame of its own";
        fed.flushed = part.bytes.size();
        tally.take(part);
    }
    EXPECT_TRUE(splitter.flush().empty()) << "flush must empty the buffers";
    return fed;
}

struct SplitCase {
    std::string name;
    std::uint32_t proto;
    std::vector<Packet> packets;
    std::vector<std::size_t> chunks;       // may stop short of the whole stream
    // Each pair is a part's size and the length of the frame it opens, so {10, 20} followed by
    // {10, 0} is one 20-byte frame in two parts.
    std::vector<std::vector<Part>> parts;  // expected per split() call
    std::size_t flushed;                   // 0: flush hands back nothing
};
void PrintTo(const SplitCase& c, std::ostream* out) {
    *out << c.name;
}

class SplitterCases : public testing::TestWithParam<SplitCase> {};

// Compares the cut points call by call, then the bytes as a whole. The second check catches lost,
// repeated or wrongly encrypted bytes that the sizes alone would not show.
TEST_P(SplitterCases, CutsAtPacketBoundaries) {
    const SplitCase& c = GetParam();
    const Upstream up = encrypt_upstream(plain_stream(c.packets));
    // The typed zero makes the sum a std::size_t; a plain 0 would add up in int.
    const std::size_t fed_len = std::accumulate(c.chunks.begin(), c.chunks.end(), std::size_t{0});
    // An assertion that stops the test, because feed() would otherwise copy from beyond the end of
    // the stream.
    ASSERT_LE(fed_len, up.cipher.size());

    MsgSplitter splitter(c.proto);
    const Fed fed = feed(splitter, up, c.chunks);

    EXPECT_EQ(fed.parts, c.parts);
    EXPECT_EQ(fed.flushed, c.flushed);
    EXPECT_EQ(fed.joined, Bytes(up.cipher.begin(), up.cipher.begin() + fed_len))
        << "parts must be the chunks' bytes, unchanged and in order";
}

// Packet lengths past the cap: 4-byte header plus payload.
const std::uint32_t OVER_CAP_PAYLOAD = MAX_PACKET_LEN - 3;
// With its header this comes to exactly MAX_PACKET_LEN, the longest packet still framed.
// OVER_CAP_PAYLOAD comes to one byte more.
const std::uint32_t AT_CAP_PAYLOAD = MAX_PACKET_LEN - 4;

// The top bit of a length is a flag and is masked off: 0x82 means 2 words, a 9-byte frame. A short
// start is held: 500 bytes of a 3000-byte frame wait for the next chunk, while 2000 go out at
// once. A length of zero or past the cap ends framing for good, and from then on whatever arrives
// leaves as a frame of its own. In AbridgedZeroLengthGivesUpForGood the first chunk gives the good
// 5-byte packet and then its other 3 bytes, and later chunks pass through whole.
INSTANTIATE_TEST_SUITE_P(
    Framing, SplitterCases,
    testing::Values(
        SplitCase{"AbridgedShortHeader", ABRIDGED, {{{0x02}, 8}}, {9}, {{{9, 9}}}, 0},
        SplitCase{"AbridgedQuickAckBitIgnored", ABRIDGED, {{{0x82}, 8}}, {9}, {{{9, 9}}}, 0},
        SplitCase{
            "AbridgedLongHeader", ABRIDGED, {{abridged_long_header(3), 12}}, {16}, {{{16, 16}}}, 0},
        SplitCase{
            "AbridgedLongHeaderMarkedFF", ABRIDGED, {{{0xFF, 3, 0, 0}, 12}}, {16}, {{{16, 16}}}, 0},
        SplitCase{"IntermediateQuickAckBitIgnored",
                  INTERMEDIATE,
                  {{{0x10, 0, 0, 0x80}, 16}, {intermediate_header(4), 4}},
                  {28},
                  {{{20, 20}, {8, 8}}},
                  0},
        SplitCase{"PaddedIntermediatePaddingInsideLength",
                  PADDED,
                  {{intermediate_header(5), 5}},
                  {9},
                  {{{9, 9}}},
                  0},
        SplitCase{"TwoPacketsAndHalfThenRest",
                  INTERMEDIATE,
                  {{intermediate_header(8), 8},
                   {intermediate_header(4), 4},
                   {intermediate_header(16), 16}},
                  {30, 10},
                  {{{12, 12}, {8, 8}}, {{10, 20}, {10, 0}}},
                  0},
        SplitCase{"AbridgedHeaderSplitAcrossChunks",
                  ABRIDGED,
                  {{abridged_long_header(1), 4}},
                  {2, 6},
                  {{}, {{2, 8}, {6, 0}}},
                  0},
        SplitCase{"IntermediateHeaderSplitAcrossChunks",
                  INTERMEDIATE,
                  {{intermediate_header(4), 4}},
                  {2, 2, 4},
                  {{}, {}, {{4, 8}, {4, 0}}},
                  0},
        SplitCase{"LongPacketBeginsItsFrameInItsFirstChunk",
                  INTERMEDIATE,
                  {{intermediate_header(2996), 2996}},
                  {2000, 1000},
                  {{{2000, 3000}}, {{1000, 0}}},
                  0},
        SplitCase{"ShortStartIsHeldUntilTheLimitThenBeginsTheFrame",
                  INTERMEDIATE,
                  {{intermediate_header(96), 96}, {intermediate_header(2996), 2996}},
                  {600, 600, 1900},
                  {{{100, 100}}, {{500, 3000}, {600, 0}}, {{1900, 0}}},
                  0},
        SplitCase{"AnUnfinishedFrameIsNotFlushed",
                  INTERMEDIATE,
                  {{intermediate_header(2996), 2996}},
                  {2000},
                  {{{2000, 3000}}},
                  0},
        SplitCase{
            "PartialHeaderIsFlushed", INTERMEDIATE, {{intermediate_header(8), 8}}, {2}, {{}}, 2},
        SplitCase{"PartialPacketIsFlushed", ABRIDGED, {{{0x02}, 8}}, {5}, {{}}, 5},
        SplitCase{"EmptyChunksYieldNothing",
                  INTERMEDIATE,
                  {{intermediate_header(4), 4}},
                  {0, 3, 0, 5},
                  {{}, {}, {}, {{3, 8}, {5, 0}}},
                  0},
        SplitCase{"NothingFedNothingFlushed", INTERMEDIATE, {}, {}, {}, 0},
        SplitCase{"AbridgedZeroLengthGivesUpForGood",
                  ABRIDGED,
                  {{{0x01}, 4}, {{0x80}, 0}, {{0x02}, 8}, {{0x02}, 8}},
                  {8, 8, 8},
                  {{{5, 5}, {3, 3}}, {{8, 8}}, {{8, 8}}},
                  0},
        SplitCase{"AbridgedZeroLongLengthGivesUp",
                  ABRIDGED,
                  {{abridged_long_header(0), 0}, {{0x02}, 8}},
                  {4, 9},
                  {{{4, 4}}, {{9, 9}}},
                  0},
        SplitCase{"IntermediateZeroLengthGivesUp",
                  INTERMEDIATE,
                  {{{0, 0, 0, 0x80}, 0}, {intermediate_header(4), 4}},
                  {6, 6},
                  {{{6, 6}}, {{6, 6}}},
                  0},
        SplitCase{"IntermediateOverCapGivesUp",
                  INTERMEDIATE,
                  {{intermediate_header(OVER_CAP_PAYLOAD), 12}},
                  {6, 10},
                  {{{6, 6}}, {{10, 10}}},
                  0},
        SplitCase{"IntermediateAtCapIsHeldBack",
                  INTERMEDIATE,
                  {{intermediate_header(AT_CAP_PAYLOAD), 12}},
                  {6, 10},
                  {{}, {}},
                  16},
        SplitCase{"AbridgedOverCapGivesUp",
                  ABRIDGED,
                  {{abridged_long_header(MAX_PACKET_LEN / 4), 12}},
                  {6, 10},
                  {{{6, 6}}, {{10, 10}}},
                  0},
        SplitCase{"AbridgedAtCapIsHeldBack",
                  ABRIDGED,
                  {{abridged_long_header((MAX_PACKET_LEN - 4) / 4), 12}},
                  {6, 10},
                  {{}, {}},
                  16},
        SplitCase{"UnknownProtocolPassesThrough",
                  0x12345678,
                  {{intermediate_header(4), 4}},
                  {3, 5},
                  {{{3, 3}}, {{5, 5}}},
                  0}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// Every header here arrives in pieces. Only the frames begun and the joined bytes are compared,
// because how many parts carry a frame depends on the chunks. The last packet uses the long header
// for a single word, which must be read like any other length.
TEST(MsgSplitter, ByteByByteFeedStillYieldsWholePackets) {
    const std::vector<Packet> packets = {
        {{0x02}, 8}, {abridged_long_header(2), 8}, {{0x81}, 4}, {{0x7F, 0x01, 0, 0}, 4}};
    const Upstream up = encrypt_upstream(plain_stream(packets));
    MsgSplitter splitter(ABRIDGED);

    // Parentheses matter: this is one chunk of size 1 for each byte, where braces would make a
    // list of two chunks.
    const Fed fed = feed(splitter, up, std::vector<std::size_t>(up.cipher.size(), 1));

    EXPECT_EQ(fed.frames, (std::vector<std::size_t>{9, 12, 5, 8}));
    EXPECT_EQ(fed.joined, up.cipher);
}

}  // namespace
}  // namespace quillmoor
