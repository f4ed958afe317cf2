// The fake-TLS record reader fed arbitrary bytes, and its writer read back.
//
// Input: a byte with the number of read operations (low 4 bits), that many
// operation bytes (low bit: read_some or read_exactly; the rest: the size),
// a byte for the size of the pieces the wire arrives in, a byte for how many
// times the round-trip payload repeats, then the wire.
#include "fuzz_support.hpp"

#include "fake_tls.hpp"

#include <asio/use_awaitable.hpp>

#include <vector>

using namespace quillmoor;
using quillmoor::fuzz::Input;
using quillmoor::fuzz::MemoryStream;

namespace {

struct ReadOp {
    bool exactly;
    std::size_t size;
};

// Reads until the stream ends; the payload bytes read.
asio::awaitable<std::size_t> read_all(FakeTlsStream& tls, const std::vector<ReadOp>& ops,
                                      std::size_t wire_size) {
    std::size_t total = 0;
    std::vector<std::uint8_t> buffer;
    // Each round consumes at least one wire byte or ends the stream; the
    // bound only guards against a reader that stops making progress.
    for (std::size_t round = 0; round <= wire_size + 1; ++round) {
        const ReadOp op = ops[round % ops.size()];
        buffer.assign(op.size, 0);
        try {
            if (op.exactly) {
                co_await tls.read_exactly(buffer);
                total += buffer.size();
            } else {
                const std::size_t n = co_await tls.read_some(buffer);
                FUZZ_CHECK(n <= buffer.size());
                if (n == 0) co_return total;
                total += n;
            }
        } catch (const std::system_error& error) {
            FUZZ_CHECK(error.code() == asio::error::eof);
            co_return total;
        }
    }
    FUZZ_CHECK(!"the reader made no progress");
    co_return total;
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
    const std::size_t payload = co_await read_all(tls, ops, wire.size());
    FUZZ_CHECK(payload <= wire.size());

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
        op = {static_cast<bool>(b & 1), static_cast<std::size_t>(1 + (b >> 1))};
    }
    const std::size_t piece = in.byte();  // 0: whatever is asked for
    // Up to 64 copies, so that the payload can cross the 16 KiB record limit.
    const std::size_t repeats = 1 + (in.byte() & 0x3F);
    const ByteView wire = in.rest();

    asio::io_context io;
    asio::co_spawn(io, run(wire, std::move(ops), piece, repeats), fuzz::rethrow_failure);
    fuzz::run_to_end(io);
    return 0;
}
