// The fake-TLS record layer over an in-memory connection that delivers the
// wire in chosen pieces, one piece per read, as TCP segments arrive.
#include "fake_tls.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

namespace quillmoor {
namespace {

class ScriptedStream final : public ClientStream {
public:
    explicit ScriptedStream(std::vector<Bytes> arrivals)
        : arrivals_(arrivals.begin(), arrivals.end()) {}

    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
        co_return take(buffer);
    }
    asio::awaitable<void> read_exactly(std::span<std::uint8_t> buffer) override {
        while (!buffer.empty()) {
            const std::size_t n = take(buffer);
            if (n == 0) throw std::system_error(asio::error::eof);
            buffer = buffer.subspan(n);
        }
        co_return;
    }
    asio::awaitable<void> write(ByteView data) override {
        writes.emplace_back(data.begin(), data.end());
        co_return;
    }
    void shutdown_send() override { sending_ended = true; }
    asio::awaitable<void> close(Seconds limit) override {
        closed_within = limit;
        co_return;
    }

    std::vector<Bytes> writes;
    bool sending_ended = false;
    std::optional<Seconds> closed_within;

private:
    std::size_t take(std::span<std::uint8_t> buffer) {
        if (arrivals_.empty()) return 0;
        Bytes& piece = arrivals_.front();
        const std::size_t n = std::min(buffer.size(), piece.size());
        std::copy_n(piece.begin(), n, buffer.begin());
        piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        if (piece.empty()) arrivals_.pop_front();
        return n;
    }

    std::deque<Bytes> arrivals_;
};

template <typename T>
T run(asio::awaitable<T> operation) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

Bytes payload(std::size_t size, std::uint8_t first) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(first + i);
    return p;
}

Bytes record(std::uint8_t type, ByteView body) {
    Bytes r(tls13::HEADER_SIZE + body.size());
    r[0] = type;
    r[1] = r[2] = 0x03;
    r[3] = static_cast<std::uint8_t>(body.size() >> 8);
    r[4] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), r.begin() + tls13::HEADER_SIZE);
    return r;
}

Bytes appdata(ByteView body) {
    return record(tls13::ContentType::application_data, body);
}
const Bytes CCS = record(tls13::ContentType::change_cipher_spec, Bytes{0x01});
const Bytes ALERT = record(21, Bytes{0x01, 0x00});

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

const Bytes ABC = payload(3, 'a');
const Bytes LONG = payload(1000, 0);
const Bytes LONG_RECORD = appdata(LONG);

struct ReadCase {
    std::string name;
    std::vector<Bytes> arrivals;
    std::vector<std::size_t> reads;  // the size asked of each read_some
    std::vector<Bytes> expected;     // empty: the read returned 0
};
void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.name;
}

class FakeTlsReadCases : public testing::TestWithParam<ReadCase> {};

TEST_P(FakeTlsReadCases, HandsOutPayloadAsItArrives) {
    const ReadCase& c = GetParam();
    ScriptedStream raw(c.arrivals);
    FakeTlsStream tls(raw);
    std::vector<Bytes> got;
    for (const std::size_t size : c.reads) {
        Bytes buffer(size);
        buffer.resize(run(tls.read_some(buffer)));
        got.push_back(buffer);
    }
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    RecordLayer, FakeTlsReadCases,
    testing::Values(ReadCase{"CcsSkippedBeforeAndBetweenRecords",
                             {join({CCS, appdata(ABC), CCS, appdata(payload(2, 'x')), ALERT})},
                             {100, 100, 100},
                             {ABC, payload(2, 'x'), {}}},
                    ReadCase{"AlertReadsAsEnd",
                             {join({appdata(ABC), ALERT, appdata(ABC)})},
                             {100, 100},
                             {ABC, {}}},
                    ReadCase{"RecordInTwoPiecesGivesTwoPayloadsAndKeepsTheRest",
                             {slice(LONG_RECORD, 0, 605), slice(LONG_RECORD, 605, 1005)},
                             {100, 4096, 4096},
                             {slice(LONG, 0, 100), slice(LONG, 100, 600), slice(LONG, 600, 1000)}},
                    ReadCase{"ReadNeverCrossesARecord",
                             {join({appdata(ABC), appdata(ABC)})},
                             {100, 100},
                             {ABC, ABC}},
                    ReadCase{"EmptyRecordSkipped",
                             {join({appdata({}), appdata(ABC), ALERT})},
                             {100, 100},
                             {ABC, {}}},
                    ReadCase{"EndInsideBodyReadsAsEnd",
                             {slice(LONG_RECORD, 0, 105)},
                             {4096, 4096},
                             {slice(LONG, 0, 100), {}}}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(FakeTlsStreamRead, ExactlyJoinsRecords) {
    const Bytes init = payload(64, 0x40);
    ScriptedStream raw({join({CCS, appdata(slice(init, 0, 20))}), appdata(slice(init, 20, 40)),
                        appdata(slice(init, 40, 64))});
    FakeTlsStream tls(raw);
    Bytes got(64);
    run(tls.read_exactly(got));
    EXPECT_EQ(got, init);
}

// The error an operation ends with; none when it returns.
std::error_code failure_of(asio::awaitable<void> operation) {
    try {
        run(std::move(operation));
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

asio::awaitable<void> read_to_end(FakeTlsStream& tls) {
    Bytes buffer(64);
    while (co_await tls.read_some(buffer) > 0) {
    }
}

struct EndCase {
    std::string name;
    Bytes wire;
};
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class FakeTlsEndCases : public testing::TestWithParam<EndCase> {};

TEST_P(FakeTlsEndCases, BothReadsFailWithEof) {
    ScriptedStream raw_for_exactly({GetParam().wire});
    FakeTlsStream exactly(raw_for_exactly);
    Bytes buffer(64);
    EXPECT_EQ(failure_of(exactly.read_exactly(buffer)), asio::error::eof);

    ScriptedStream raw_for_some({GetParam().wire});
    FakeTlsStream some(raw_for_some);
    EXPECT_EQ(failure_of(read_to_end(some)), asio::error::eof);
}

INSTANTIATE_TEST_SUITE_P(
    RecordLayer, FakeTlsEndCases,
    testing::Values(EndCase{"NothingArrived", {}}, EndCase{"AfterAWholeRecord", appdata(ABC)},
                    EndCase{"InsideAHeader", slice(appdata(ABC), 0, 3)},
                    EndCase{"InsideACcsBody",
                            slice(record(tls13::ContentType::change_cipher_spec, ABC), 0, 6)}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST(FakeTlsStreamRead, ExactlyFailsWithEofWhenTheStreamEndsInsideABody) {
    ScriptedStream raw({join({appdata(ABC), slice(LONG_RECORD, 0, 50)})});
    FakeTlsStream tls(raw);
    Bytes buffer(64);
    EXPECT_EQ(failure_of(tls.read_exactly(buffer)), asio::error::eof);
}

TEST(FakeTlsStreamWrite, OneWriteBecomesRecordsOfAtMost16384) {
    ScriptedStream raw({});
    FakeTlsStream tls(raw);
    const Bytes big = payload(40000, 0);
    run(tls.write(big));
    run(tls.write(ABC));

    ASSERT_EQ(raw.writes.size(), 2u);
    EXPECT_EQ(raw.writes[0], join({appdata(slice(big, 0, 16384)), appdata(slice(big, 16384, 32768)),
                                   appdata(slice(big, 32768, 40000))}));
    EXPECT_EQ(raw.writes[1], appdata(ABC));
}

TEST(FakeTlsStreamClose, EndsSendingAndClosesTheConnectionBelow) {
    ScriptedStream raw({});
    FakeTlsStream tls(raw);
    tls.shutdown_send();
    EXPECT_TRUE(raw.sending_ended);
    run(tls.close(Seconds(0.5)));
    EXPECT_EQ(raw.closed_within, Seconds(0.5));
}

}  // namespace
}  // namespace quillmoor
