// The fake-TLS record layer over an in-memory connection that delivers the
// wire in chosen pieces, as TCP segments arrive: a piece is at hand for a read
// that does not wait only once a read has waited for it.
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
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace quillmoor {
namespace {

// Stands for the connection below the record layer. It hands out the arrivals in order and records
// writes, the end of sending and the close. None of its coroutines suspends, so each finishes in a
// single run of an io_context.
class ScriptedStream final : public ClientStream {
public:
    explicit ScriptedStream(std::vector<Bytes> arrivals)
        : arrivals_(arrivals.begin(), arrivals.end()) {}

    asio::awaitable<void> wait_readable() override {
        // Waiting is what brings the next piece to hand. It also succeeds when no pieces are left,
        // and the read after it then meets the end.
        arrived_ = true;
        co_return;
    }
    // The end is at hand once the last piece has been read.
    std::optional<std::size_t> read_available(std::span<std::uint8_t> buffer) override {
        // nullopt means nothing is here yet, while 0 from take() means the end; a caller has to
        // keep the two apart.
        if (!arrived_ && !arrivals_.empty()) return std::nullopt;
        return take(buffer);
    }
    asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
        // This read may wait, so it counts as having waited for the front piece.
        arrived_ = true;
        co_return take(buffer);
    }
    asio::awaitable<void> read_exactly(std::span<std::uint8_t> buffer) override {
        // Goes on across pieces until the buffer is full. An end before that throws eof, even if
        // part of the buffer has been filled.
        while (!buffer.empty()) {
            arrived_ = true;
            const std::size_t n = take(buffer);
            if (n == 0) throw std::system_error(asio::error::eof);
            buffer = buffer.subspan(n);
        }
        co_return;
    }
    asio::awaitable<void> write(ByteView data) override {
        // One entry per call, so a test can count the writes that reach the connection.
        writes.emplace_back(data.begin(), data.end());
        co_return;
    }
    asio::awaitable<void> write_parts(std::span<const ByteView> parts) override {
        // The parts form a single write and so become a single entry.
        Bytes& joined = writes.emplace_back();
        for (const ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
        co_return;
    }
    void shutdown_send() override { sending_ended = true; }
    asio::awaitable<void> close(Seconds limit) override {
        closed_within = limit;
        co_return;
    }

    std::vector<Bytes> writes;
    bool sending_ended = false;
    // Empty until close is called, then the limit it was given.
    std::optional<Seconds> closed_within;
    // What reads meet once every piece is read: the end, or this failure.
    asio::error_code failure_at_end;

private:
    std::size_t take(std::span<std::uint8_t> buffer) {
        // The failure shows only after the last piece has been read, and then on each later read.
        if (arrivals_.empty() && failure_at_end) throw std::system_error(failure_at_end);
        if (arrivals_.empty()) return 0;
        Bytes& piece = arrivals_.front();
        // A call stays within the front piece, even when the buffer has room for more; what does
        // not fit waits at the front for the next call.
        const std::size_t n = std::min(buffer.size(), piece.size());
        std::copy_n(piece.begin(), n, buffer.begin());
        piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        if (piece.empty()) {
            arrivals_.pop_front();
            // The next piece counts as not yet arrived until a read waits for it.
            arrived_ = false;
        }
        return n;
    }

    std::deque<Bytes> arrivals_;
    bool arrived_ = true;  // whether the front piece is at hand, as the first is from the start
};

template <typename T>
T run(asio::awaitable<T> operation) {
    // io.run() returns once the coroutine has ended, and get() then gives its value or rethrows
    // its exception. The streams here are built without an io_context, so one stream can be used
    // over several calls.
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
    io.run();
    return result.get();
}

// Bytes count up from `first` and wrap after 255, so a lost or swapped stretch shows in a
// comparison: payload(3, 'a') is "abc".
Bytes payload(std::size_t size, std::uint8_t first) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(first + i);
    return p;
}

// Builds the 5-byte header of type, version 03 03 and big-endian length, then the body. A body of
// 1000 bytes is 0x03E8, so the length bytes are 03 and E8. The size has to fit in 16 bits.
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
// Type 21 is a TLS alert; the body is level warning with close_notify, the orderly end of a
// connection.
const Bytes ALERT = record(21, Bytes{0x01, 0x00});

Bytes join(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Takes the bytes from `from` up to but not including `to`; both have to lie within the input.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

const Bytes ABC = payload(3, 'a');
const Bytes LONG = payload(1000, 0);
// 1005 bytes with its header, so cutting it at 605 leaves 600 payload bytes in the first piece.
const Bytes LONG_RECORD = appdata(LONG);

// `reads` and `expected` need the same length, since each read adds one entry to the result.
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
        // Cuts the buffer to the bytes read, so a read that met the end leaves an empty entry.
        buffer.resize(run(tls.read_some(buffer)));
        got.push_back(buffer);
    }
    EXPECT_EQ(got, c.expected);
}

// In the case of two pieces, a read of 100 spends 5 bytes on the header and returns 95. The next
// has room for 4096 but stops at payload byte 600, where the piece ends, and the third gets the
// last 400. An alert is the end even if a whole record follows it.
INSTANTIATE_TEST_SUITE_P(
    RecordLayer, FakeTlsReadCases,
    testing::Values(ReadCase{"CcsSkippedBeforeAndBetweenRecords",
                             {join({CCS, appdata(ABC), CCS, appdata(payload(2, 'x')), ALERT})},
                             {100, 100},
                             {join({ABC, payload(2, 'x')}), {}}},
                    ReadCase{"AlertReadsAsEnd",
                             {join({appdata(ABC), ALERT, appdata(ABC)})},
                             {100, 100},
                             {ABC, {}}},
                    // The header is read into the caller's buffer too.
                    ReadCase{"RecordInTwoPiecesGivesTwoPayloadsAndKeepsTheRest",
                             {slice(LONG_RECORD, 0, 605), slice(LONG_RECORD, 605, 1005)},
                             {100, 4096, 4096},
                             {slice(LONG, 0, 95), slice(LONG, 95, 600), slice(LONG, 600, 1000)}},
                    ReadCase{"ReadTakesTheRecordsThatArrivedTogether",
                             {join({appdata(ABC), appdata(ABC)}), appdata(ABC)},
                             {100, 100},
                             {join({ABC, ABC}), ABC}},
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
    // The 64 bytes lie in records of 20, 20 and 24, each in its own arrival, so the read has to
    // cross both kinds of border and skip the first record.
    ScriptedStream raw({join({CCS, appdata(slice(init, 0, 20))}), appdata(slice(init, 20, 40)),
                        appdata(slice(init, 40, 64))});
    FakeTlsStream tls(raw);
    Bytes got(64);
    run(tls.read_exactly(got));
    EXPECT_EQ(got, init);
}

// The error an operation ends with; none when it returns.
std::error_code failure_of(asio::awaitable<void> operation) {
    // Only std::system_error is turned into a code; another exception passes through and fails the
    // test.
    try {
        run(std::move(operation));
    } catch (const std::system_error& error) {
        return error.code();
    }
    return {};
}

// How the reads of a stream went: the payload of each, and the error that
// ended them; none when a read returned 0.
struct Reading {
    std::vector<Bytes> chunks;
    std::error_code error;
};

enum class Reads {
    some,       // read_some of 4096 bytes
    available,  // read_available of FLIGHT_BUFFER_SIZE bytes, waiting when none are at hand
    mixed,      // either, of 1 to 2000 bytes, chosen at random
};

// Reads until the end or an error and keeps what came before either. The seed matters only for
// Reads::mixed.
Reading read_to_end(FakeTlsStream& tls, Reads reads, std::uint32_t seed = 1) {
    std::minstd_rand random(seed);
    Reading reading;
    Bytes buffer;
    try {
        for (;;) {
            // Chosen anew in each round, so in mixed mode a read_some may follow a read_available
            // that found nothing.
            const bool available =
                reads == Reads::available || (reads == Reads::mixed && random() % 2 == 0);
            // The size is at least 1 in each mode, so a result of 0 can only mean the end and not
            // an empty buffer.
            buffer.resize(reads == Reads::mixed ? 1 + random() % 2000
                          : available           ? FLIGHT_BUFFER_SIZE
                                                : 4096);
            std::optional<std::size_t> n;
            if (available) {
                n = tls.read_available(buffer);
                if (!n) {
                    // Without this wait the scripted connection would never bring the next piece
                    // to hand, and the loop would not end.
                    run(tls.wait_readable());
                    continue;
                }
            } else {
                n = run(tls.read_some(buffer));
            }
            if (*n == 0) return reading;
            reading.chunks.emplace_back(buffer.begin(),
                                        buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    } catch (const std::system_error& error) {
        // The chunks gathered so far stay in the result next to the error.
        reading.error = error.code();
    }
    return reading;
}

struct AvailableCase {
    std::string name;
    std::vector<Bytes> arrivals;
    std::size_t buffer_size;
    // One per read_available, each followed by a wait when it is nullopt;
    // empty: the read returned 0.
    std::vector<std::optional<Bytes>> expected;
};
void PrintTo(const AvailableCase& c, std::ostream* out) {
    *out << c.name;
}

class FakeTlsAvailableCases : public testing::TestWithParam<AvailableCase> {};

TEST_P(FakeTlsAvailableCases, HandsOutWhatIsAtHandAcrossRecords) {
    const AvailableCase& c = GetParam();
    ScriptedStream raw(c.arrivals);
    FakeTlsStream tls(raw);
    Bytes buffer(c.buffer_size);
    std::vector<std::optional<Bytes>> got;
    // Makes exactly as many calls as there are expected entries, so a case can also ask again
    // after the end.
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        const std::optional<std::size_t> n = tls.read_available(buffer);
        if (!n) run(tls.wait_readable());
        // The slice is a copy, which the reuse of the buffer in the next round requires.
        got.push_back(n ? std::optional(slice(buffer, 0, *n)) : std::nullopt);
    }
    EXPECT_EQ(got, c.expected);
}

const Bytes XY = payload(2, 'x');
const Bytes BIG = payload(5 * tls13::MAX_CONTENT, 0);

// In StopsWhereTheArrivalEnds, 105 bytes of the long record are 5 of header and 100 of payload, so
// the first read joins 3 + 100 bytes. The next finds nothing at hand, and after the wait the other
// 900 come. In HeaderInPiecesIsNothingAtHandUntilWhole the first two arrivals bring only 4 of the
// 5 header bytes, so both reads give nullopt.
INSTANTIATE_TEST_SUITE_P(
    RecordLayer, FakeTlsAvailableCases,
    testing::Values(
        AvailableCase{
            "RecordsOfOneArrivalFillTheBuffer",
            {join({appdata(slice(BIG, 0, 16384)), appdata(slice(BIG, 16384, 32768)),
                   appdata(slice(BIG, 32768, 49152)), appdata(slice(BIG, 49152, 65536)),
                   appdata(slice(BIG, 65536, 81920)), ALERT})},
            FLIGHT_BUFFER_SIZE,
            {slice(BIG, 0, FLIGHT_BUFFER_SIZE), slice(BIG, FLIGHT_BUFFER_SIZE, 81920), Bytes{}}},
        AvailableCase{
            "CcsAndEmptyRecordsSkipped",
            {join({CCS, appdata({}), appdata(ABC), CCS, appdata({}), appdata(XY), ALERT})},
            100,
            {join({ABC, XY}), Bytes{}}},
        AvailableCase{
            "StopsWhereTheArrivalEnds",
            {join({appdata(ABC), slice(LONG_RECORD, 0, 105)}),
             join({slice(LONG_RECORD, 105, 1005), ALERT})},
            4096,
            {join({ABC, slice(LONG, 0, 100)}), std::nullopt, slice(LONG, 100, 1000), Bytes{}}},
        AvailableCase{"HeaderInPiecesIsNothingAtHandUntilWhole",
                      {slice(appdata(ABC), 0, 2), slice(appdata(ABC), 2, 4),
                       join({slice(appdata(ABC), 4, 8), ALERT})},
                      100,
                      {std::nullopt, std::nullopt, ABC, Bytes{}}},
        AvailableCase{"CcsAloneIsNothingAtHand",
                      {CCS, join({appdata(ABC), ALERT})},
                      100,
                      {std::nullopt, ABC, Bytes{}}},
        AvailableCase{"AlertEndsForGood",
                      {join({appdata(ABC), ALERT, appdata(ABC)})},
                      100,
                      {ABC, Bytes{}, Bytes{}}},
        AvailableCase{"EndInsideBodyReadsAsEnd",
                      {slice(LONG_RECORD, 0, 105)},
                      4096,
                      {slice(LONG, 0, 100), Bytes{}}}),
    [](const testing::TestParamInfo<AvailableCase>& info) { return info.param.name; });

// Records joined, and the payload within their first `cut` bytes.
std::size_t payload_before(const std::vector<Bytes>& records, std::size_t cut) {
    std::size_t payload = 0;
    std::size_t at = 0;
    for (const Bytes& r : records) {
        const std::size_t body = at + tls13::HEADER_SIZE;
        const std::size_t body_size = r.size() - tls13::HEADER_SIZE;
        // A cut right at the start of the body holds none of it, and testing this first keeps the
        // unsigned subtraction from wrapping. With the 6-byte CCS in front, the body of the next
        // record starts at 11, so a cut at 13 gives 2 bytes.
        if (r[0] == tls13::ContentType::application_data && cut > body)
            payload += std::min(cut - body, body_size);
        at += r.size();
    }
    return payload;
}

TEST(FakeTlsStreamReadAvailable, WireInTwoArrivalsCutAnywhereGivesEachArrivalsPayloadAtOnce) {
    const std::vector<Bytes> records = {CCS, appdata(ABC), appdata({}), CCS, appdata(XY), ALERT};
    const Bytes wire = join(records);
    const Bytes all = join({ABC, XY});
    // The wire is 39 bytes long and the cut runs from 1 to 38, so neither arrival is empty.
    for (std::size_t cut = 1; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        ScriptedStream raw({slice(wire, 0, cut), slice(wire, cut, wire.size())});
        FakeTlsStream tls(raw);
        const std::size_t first = payload_before(records, cut);
        std::vector<Bytes> expected;
        // An arrival without payload gives no chunk: a cut at 3 leaves one chunk "abcxy", while a
        // cut at 13 gives "ab" and "cxy".
        if (first > 0) expected.push_back(slice(all, 0, first));
        if (first < all.size()) expected.push_back(slice(all, first, all.size()));

        const Reading reading = read_to_end(tls, Reads::available);
        EXPECT_EQ(reading.chunks, expected);
        // The wire ends with an alert, so the reads finish with 0 and not with an error.
        EXPECT_FALSE(reading.error);
    }
}

// The wire and the payload a correct reader has to get out of it.
struct RandomWire {
    Bytes bytes;
    Bytes payload;
};

// Records of every kind the reader meets, of random sizes, some of them
// empty and some longer than a buffer; an alert at the end or nothing.
RandomWire random_wire(std::minstd_rand& random) {
    RandomWire wire;
    const std::size_t records = 1 + random() % 8;
    for (std::size_t i = 0; i < records; ++i) {
        // About a quarter of the records are CCS, with bodies of 0 to 39 bytes that add nothing to
        // the expected payload.
        if (random() % 4 == 0) {
            const Bytes body = payload(random() % 40, 0);
            wire.bytes = join({wire.bytes, record(tls13::ContentType::change_cipher_spec, body)});
            continue;
        }
        // About a third of the data records have 0 to 3 bytes, which makes empty ones common; the
        // others reach up to one byte below the maximum.
        const std::size_t size = random() % 3 == 0 ? random() % 4 : random() % tls13::MAX_CONTENT;
        const Bytes body = payload(size, static_cast<std::uint8_t>(random()));
        wire.bytes = join({wire.bytes, appdata(body)});
        wire.payload = join({wire.payload, body});
    }
    // Without the alert the wire stops at the border of a record, where the readers end with an
    // error instead of 0.
    if (random() % 2 == 0) wire.bytes = join({wire.bytes, ALERT});
    return wire;
}

// `bytes` cut into pieces of 1 to 8 or 1 to 3000 bytes.
std::vector<Bytes> random_arrivals(const Bytes& bytes, std::minstd_rand& random) {
    std::vector<Bytes> arrivals;
    for (std::size_t at = 0; at < bytes.size();) {
        // A piece has at least one byte; an empty one would make take() return 0, which reads as
        // the end.
        const std::size_t size = 1 + (random() % 2 == 0 ? random() % 8 : random() % 3000);
        const std::size_t to = std::min(bytes.size(), at + size);
        arrivals.push_back(slice(bytes, at, to));
        at = to;
    }
    return arrivals;
}

// A reset met in the same read as payload before it loses none of it: the
// payload comes first, the reset with the next read.
TEST(FakeTlsStreamReadAvailable, AResetAfterPayloadComesWithTheNextRead) {
    ScriptedStream raw({appdata(ABC)});
    // Takes the place of the plain end once the only record has been read.
    raw.failure_at_end = asio::error::connection_reset;
    FakeTlsStream tls(raw);
    // Room for the whole record exactly, so that the read tries for more.
    Bytes buffer(appdata(ABC).size());
    const std::optional<std::size_t> n = tls.read_available(buffer);
    // Has to stop the test on failure, since the next line dereferences the result.
    ASSERT_EQ(n, std::optional<std::size_t>(ABC.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), ABC);
    try {
        tls.read_available(buffer);
        ADD_FAILURE() << "the reset was lost";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::connection_reset);
    }
}

TEST(FakeTlsStreamReadAvailable, MixedWithReadSomeGivesTheBytesOfReadSomeAlone) {
    // The seeds are fixed, so a failure can be repeated from the seed in its trace.
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::minstd_rand random(seed);
        const RandomWire wire = random_wire(random);
        const std::vector<Bytes> arrivals = random_arrivals(wire.bytes, random);

        // Each reader gets its own copy of the same arrivals, because reading uses them up.
        ScriptedStream raw_for_some(arrivals);
        FakeTlsStream some(raw_for_some);
        const Reading alone = read_to_end(some, Reads::some);
        ScriptedStream raw_for_mixed(arrivals);
        FakeTlsStream mixed(raw_for_mixed);
        const Reading interleaved = read_to_end(mixed, Reads::mixed, seed);

        // Holding the first reader against the built payload keeps two readers that are wrong in
        // the same way from passing.
        EXPECT_EQ(join(alone.chunks), wire.payload);
        // Only the joined bytes are compared, as the borders between chunks depend on the sizes
        // asked for.
        EXPECT_EQ(join(interleaved.chunks), join(alone.chunks));
        EXPECT_EQ(interleaved.error, alone.error);
    }
}

// A wire that stops without an alert.
struct EndCase {
    std::string name;
    Bytes wire;
};
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class FakeTlsEndCases : public testing::TestWithParam<EndCase> {};

TEST_P(FakeTlsEndCases, EveryReadFailsWithEof) {
    ScriptedStream raw_for_exactly({GetParam().wire});
    FakeTlsStream exactly(raw_for_exactly);
    Bytes buffer(64);
    // The buffer is larger than the payload of each case, so the read has to run into the end.
    EXPECT_EQ(failure_of(exactly.read_exactly(buffer)), asio::error::eof);

    for (const Reads reads : {Reads::some, Reads::available}) {
        ScriptedStream raw({GetParam().wire});
        FakeTlsStream tls(raw);
        EXPECT_EQ(read_to_end(tls, reads).error, asio::error::eof);
    }
}

// These wires stop between records, inside a header or inside a CCS body, and there read_some and
// read_available fail with eof. An end inside a data body differs: both return 0 for it in the
// tables above. The CCS case keeps the header and 1 of 3 body bytes.
INSTANTIATE_TEST_SUITE_P(
    RecordLayer, FakeTlsEndCases,
    testing::Values(EndCase{"NothingArrived", {}}, EndCase{"AfterAWholeRecord", appdata(ABC)},
                    EndCase{"InsideAHeader", slice(appdata(ABC), 0, 3)},
                    EndCase{"InsideACcsBody",
                            slice(record(tls13::ContentType::change_cipher_spec, ABC), 0, 6)}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST(FakeTlsStreamRead, ExactlyFailsWithEofWhenTheStreamEndsInsideABody) {
    // Only 3 + 45 = 48 payload bytes arrive for a buffer of 64. A read of an exact size cannot
    // return 0 for the end, so it has to throw.
    ScriptedStream raw({join({appdata(ABC), slice(LONG_RECORD, 0, 50)})});
    FakeTlsStream tls(raw);
    Bytes buffer(64);
    EXPECT_EQ(failure_of(tls.read_exactly(buffer)), asio::error::eof);
}

TEST(FakeTlsStreamWrite, OneWriteBecomesRecordsOfAtMost16384) {
    ScriptedStream raw({});
    FakeTlsStream tls(raw);
    // 40000 is 2 * 16384 + 7232, so two full records and a shorter one are expected.
    const Bytes big = payload(40000, 0);
    run(tls.write(big));
    run(tls.write(ABC));

    // The three records of the large write go down together, so two writes above stay two writes
    // below.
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
    // The limit reaches the connection below unchanged.
    EXPECT_EQ(raw.closed_within, Seconds(0.5));
}

}  // namespace
}  // namespace quillmoor
