// MsgSplitter with its invariants: the parts, joined in the order handed
// out, are exactly the bytes given; no part is empty; a part begins a frame
// exactly when none is unfinished and never runs past its frame; a flush
// hands back at most one part, a frame of its own; and it never holds back
// HOLD_LIMIT bytes or more.
//
// Input: a byte choosing the protocol (low 2 bits) and whether a run of zero
// filler follows the plaintext (top 4 bits all set; then a byte and two more
// give its length, a power of two up to 64 KiB or, with bit 6 of that byte,
// up to 16 MiB, plus or minus up to 64 KiB: long packets on both sides of the
// cap are reached while most inputs stay small and quick), a byte seeding
// the chunk sizes, then the upstream in the clear, which the splitter
// encrypts with the session's tg_enc stream as it cuts.
#include "fuzz_support.hpp"

#include "handshake.hpp"
#include "splitter.hpp"

using namespace quillmoor;
using quillmoor::fuzz::Chooser;
using quillmoor::fuzz::Input;

namespace {

constexpr std::uint32_t PROTOCOLS[] = {PROTO_ABRIDGED_INT, PROTO_INTERMEDIATE_INT,
                                       PROTO_PADDED_INTERMEDIATE_INT, 0x01020304};

const Init& relay_init() {
    static const Init init = [] {
        Init i{};
        for (std::size_t n = 0; n < i.size(); ++n) i[n] = static_cast<std::uint8_t>(n * 37 + 11);
        return i;
    }();
    return init;
}

struct Tally {
    Bytes joined;
    std::size_t fed = 0;
    std::size_t frame_left = 0;

    void take(MsgSplitter::Pieces parts) {
        for (const FramePart& part : parts) {
            FUZZ_CHECK(!part.bytes.empty());
            FUZZ_CHECK((part.opens > 0) == (frame_left == 0));
            if (part.opens > 0) frame_left = part.opens;
            FUZZ_CHECK(part.bytes.size() <= frame_left);
            frame_left -= part.bytes.size();
            joined.insert(joined.end(), part.bytes.begin(), part.bytes.end());
        }
        FUZZ_CHECK(joined.size() <= fed);
        FUZZ_CHECK(fed - joined.size() < MsgSplitter::HOLD_LIMIT);
    }
};

void take_flushed(Tally& tally, MsgSplitter::Pieces held) {
    FUZZ_CHECK(held.size() <= 1);
    for (const FramePart& part : held) FUZZ_CHECK(part.opens == part.bytes.size());
    tally.take(held);
    FUZZ_CHECK(tally.joined.size() == tally.fed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t mode = in.byte();
    std::size_t filler = 0;
    if ((mode & 0xF0) == 0xF0) {
        const std::uint8_t size = in.byte();
        const std::size_t power = std::size_t{1} << (size & 0x40 ? size % 25 : size % 17);
        const std::size_t delta = in.u16();
        filler = size & 0x80 ? power - std::min(delta, power) : power + delta;
    }
    Chooser chunks(in.byte());
    Bytes upstream(in.rest().begin(), in.rest().end());
    upstream.resize(upstream.size() + filler, 0);
    Bytes cipher = upstream;
    relay_stream_after_init(relay_init()).apply(cipher);

    CtrStream tg_enc = relay_stream_after_init(relay_init());
    MsgSplitter splitter(PROTOCOLS[mode & 3]);
    Tally tally;
    // Chunk sizes in wide ranges, single bytes up to whole packets at once,
    // but never more than about a thousand chunks for a long upstream.
    const std::size_t widest = std::size_t{1} << (chunks.next() % 20);
    const std::size_t narrowest = upstream.size() / 1024;
    for (std::size_t at = 0; at < upstream.size();) {
        const std::uint32_t choice = chunks.next();
        if (choice % 61 == 0) {
            tally.take(splitter.split({}, tg_enc));
            continue;
        }
        if (choice % 53 == 0) {
            take_flushed(tally, splitter.flush());
            continue;
        }
        const std::size_t n =
            std::min(std::max(chunks.size_up_to(widest), narrowest), upstream.size() - at);
        tally.fed += n;
        tally.take(splitter.split(std::span(upstream).subspan(at, n), tg_enc));
        at += n;
    }
    take_flushed(tally, splitter.flush());
    FUZZ_CHECK(tally.joined == cipher);
    return 0;
}
