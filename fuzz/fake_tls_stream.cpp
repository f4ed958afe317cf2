// The fake-TLS record reader fed arbitrary bytes, and its writer read back.
// What a mix of reads gives is checked against read_some alone.
//
// Input: a byte with the number of read operations (low 4 bits), that many
// operation bytes (low 2 bits: read_some, read_exactly, read_available for 2
// and 3; the rest, s: the size, 1 + s * s), a byte for the size of the pieces
// the wire arrives in, a byte for how many times the round-trip payload
// repeats, then the wire.
#include "fuzz_support.hpp"

#include "fake_tls.hpp"

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <vector>

using namespace quillmoor;
using quillmoor::fuzz::Input;
using quillmoor::fuzz::MemoryStream;

namespace {

enum class ReadKind { some, exactly, available };

struct ReadOp {
    ReadKind kind;
    std::size_t size;
};

struct Reading {
    Bytes payload;
    // A read_exactly met the end; what it had read is lost.
    bool cut_short = false;
};

// Reads as `ops` say, in turn, until the stream ends.
asio::awaitable<Reading> read_all(FakeTlsStream& tls, const std::vector<ReadOp>& ops,
                                  std::size_t wire_size) {
    Reading reading;
    std::vector<std::uint8_t> buffer;
    // Each round consumes at least one wire byte, ends the stream, or finds
    // none at hand and waits, which lets some arrive; the bound only guards
    // against a reader that stops making progress.
    for (std::size_t round = 0; round <= 2 * (wire_size + 1); ++round) {
        const ReadOp op = ops[round % ops.size()];
        buffer.assign(op.size, 0);
        std::optional<std::size_t> n;
        try {
            switch (op.kind) {
                case ReadKind::some:
                    n = co_await tls.read_some(buffer);
                    break;
                case ReadKind::exactly:
                    co_await tls.read_exactly(buffer);
                    n = buffer.size();
                    break;
                case ReadKind::available:
                    n = tls.read_available(buffer);
                    break;
            }
        } catch (const std::system_error& error) {
            FUZZ_CHECK(error.code() == asio::error::eof);
            reading.cut_short = op.kind == ReadKind::exactly;
            co_return reading;
        }
        if (!n) {
            co_await tls.wait_readable();
            continue;
        }
        FUZZ_CHECK(*n <= buffer.size());
        if (*n == 0) co_return reading;
        reading.payload.insert(reading.payload.end(), buffer.begin(),
                               buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    FUZZ_CHECK(!"the reader made no progress");
    co_return reading;
}

// What write() puts on the wire reads back as the same payload, and the
// stream then ends where a record header is due.
asio::awaitable<void> round_trip(ByteView payload, std::size_t piece) {
    MemoryStream sink({}, 0);
    FakeTlsStream writer(sink);
    co_await writer.write(payload);

    MemoryStream wire(sink.written, piece);
    FakeTlsStream reader(wire);
    Bytes back(payload.size());
    co_await reader.read_exactly(back);
    FUZZ_CHECK(std::equal(back.begin(), back.end(), payload.begin(), payload.end()));
    bool ended = false;
    try {
        std::array<std::uint8_t, 1> more{};
        co_await reader.read_some(more);
    } catch (const std::system_error& error) {
        ended = error.code() == asio::error::eof;
    }
    FUZZ_CHECK(ended);
}

asio::awaitable<void> run(ByteView wire, std::vector<ReadOp> ops, std::size_t piece,
                          std::size_t repeats) {
    MemoryStream raw(wire, piece);
    FakeTlsStream tls(raw);
    const Reading mixed = co_await read_all(tls, ops, wire.size());

    MemoryStream raw_again(wire, piece);
    FakeTlsStream again(raw_again);
    const Reading alone =
        co_await read_all(again, {{ReadKind::some, FLIGHT_BUFFER_SIZE}}, wire.size());
    FUZZ_CHECK(alone.payload.size() <= wire.size());
    FUZZ_CHECK(mixed.payload.size() <= alone.payload.size());
    FUZZ_CHECK(std::equal(mixed.payload.begin(), mixed.payload.end(), alone.payload.begin()));
    FUZZ_CHECK(mixed.cut_short || mixed.payload.size() == alone.payload.size());

    Bytes repeated;
    for (std::size_t i = 0; i < repeats; ++i)
        repeated.insert(repeated.end(), wire.begin(), wire.end());
    co_await round_trip(repeated, piece);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    std::vector<ReadOp> ops(1 + (in.byte() & 0x0F));
    for (ReadOp& op : ops) {
        const std::uint8_t b = in.byte();
        const std::size_t s = b >> 2;
        op = {static_cast<ReadKind>(std::min(b & 3, 2)), 1 + s * s};
    }
    const std::size_t piece = in.byte();  // 0: the whole wire at once
    // Up to 64 copies, so that the payload can cross the 16 KiB record limit.
    const std::size_t repeats = 1 + (in.byte() & 0x3F);
    const ByteView wire = in.rest();

    asio::io_context io;
    asio::co_spawn(io, run(wire, std::move(ops), piece, repeats), fuzz::rethrow_failure);
    fuzz::run_to_end(io);
    return 0;
}
