/*
 * Plays the client and checks the proxy's TLS-shaped handshake and record framing byte by byte.
 * Unsigned ClientHello records are built first, then signed with an HMAC, and in some cases
 * altered or cut, before verify_client_hello judges them. The random and session id it returns
 * feed build_server_hello, whose flight is picked apart at fixed offsets. Wrapping and header
 * parsing are tested separately, on plain byte buffers. Fixtures built while the program starts
 * depend on the secrets declared above them, so their order in the source matters.
 */
#include "fake_tls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace quillmoor {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

const Bytes SECRET = from_hex("00112233445566778899aabbccddeeff");
const Bytes OTHER_SECRET = from_hex("ffeeddccbbaa99887766554433221100");
constexpr std::uint32_t SENT_AT = 1'700'000'000;
// Past 2^31: a timestamp read as signed would land in 1901.
constexpr std::uint32_t SENT_AFTER_2038 = 0xF0000000;

// Takes 64 bits so that times past 2038 stay positive: 0xF0000000 is 4026531840 here, while a
// signed 32-bit value would turn negative.
sys_seconds at(std::int64_t unix_seconds) {
    return sys_seconds{seconds{unix_seconds}};
}

// A ClientHello record as a client lays it out, random still empty; what
// follows the session id is filler, which the check does not read.
Bytes client_hello(std::size_t size = 517, std::uint8_t session_id_len = 32) {
    // Builds at least 76 bytes, the end of a 32-byte session id (44 + 32), so the writes below
    // stay in bounds even when a shorter record is asked for. The cut comes last.
    Bytes r(std::max<std::size_t>(size, 76), 0x42);
    // Lengths are taken before the cut. For 517 bytes the record body is 512 (0x0200) and the
    // handshake body 508 (0x01FC); a 43-byte record still declares the 71-byte body of the 76-byte
    // buffer.
    const std::size_t body = r.size() - tls13::HEADER_SIZE;
    const std::size_t hello = body - 4;
    const Bytes head = {0x16,
                        0x03,
                        0x01,
                        static_cast<std::uint8_t>(body >> 8),
                        static_cast<std::uint8_t>(body),
                        0x01,
                        0x00,
                        static_cast<std::uint8_t>(hello >> 8),
                        static_cast<std::uint8_t>(hello),
                        0x03,
                        0x03};
    std::copy(head.begin(), head.end(), r.begin());
    std::fill_n(r.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN, 0);
    r[SESSION_ID_OFFSET - 1] = session_id_len;
    // The bytes run from 0xC0 to 0xDF, so they differ from both the 0x42 filler and the zeros
    // expected when no id is taken.
    for (std::size_t i = 0; i < SESSION_ID_LEN; ++i) r[SESSION_ID_OFFSET + i] = 0xC0 + i;
    // Size 43 stops right after the random, before the session id's length byte; 75 drops just the
    // last byte of the id.
    r.resize(size);
    return r;
}

// Fills the random as a client does: the HMAC of the record, its last four
// bytes XORed with the little-endian timestamp.
Bytes signed_hello(Bytes record, ByteView secret, std::uint32_t sent_at) {
    // The MAC has to be computed over a zeroed random, because the verifier can't know the MAC
    // before computing it. This also lets an already signed record be signed again.
    std::fill_n(record.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN, 0);
    const Sha256Digest mac = hmac_sha256(secret, record);
    std::copy(mac.begin(), mac.end(), record.begin() + CLIENT_RANDOM_OFFSET);
    // The first 28 bytes stay plain MAC; the last four hide the time. For SENT_AT, 0x6553F100, the
    // masks are 00, F1, 53 and 65 in that order, and XORing with the recomputed MAC brings the
    // time back.
    for (std::size_t i = 0; i < 4; ++i)
        record[CLIENT_RANDOM_OFFSET + 28 + i] ^= static_cast<std::uint8_t>(sent_at >> (8 * i));
    return record;
}

// Works on a copy, so shared records such as SIGNED stay intact. Whether it runs before or after
// signing decides what is tested: before, the MAC still matches and only the changed field can
// cause refusal; after, the MAC itself breaks.
Bytes with_byte(Bytes record, std::size_t pos, std::uint8_t value) {
    record[pos] = value;
    return record;
}

Bytes truncated(Bytes record, std::size_t size) {
    record.resize(size);
    return record;
}

struct VerifyCase {
    // Also becomes part of the test's name, so it has to be unique within the suite and made of
    // letters, digits and underscores.
    std::string name;
    Bytes record;
    std::int64_t now;
    HelloVerdict verdict;
    std::int64_t skew_seconds;  // the client's clock minus ours
};

// GoogleTest finds this through the argument's namespace and prints the name in place of a dump of
// the whole record.
void PrintTo(const VerifyCase& c, std::ostream* out) {
    *out << c.name;
}

class FakeTlsVerifyCases : public testing::TestWithParam<VerifyCase> {};

TEST_P(FakeTlsVerifyCases, AdmitsOnlyOurFreshHelloAndTellsSkewApart) {
    const VerifyCase& c = GetParam();
    const ClientHelloCheck check = verify_client_hello(c.record, SECRET, at(c.now));
    EXPECT_EQ(check.verdict, c.verdict);
    // Skew is expected to be reported for skewed hellos as well as verified ones, but to stay 0
    // for records that are not ours.
    EXPECT_EQ(check.skew_seconds, c.skew_seconds);
    const bool verified = c.verdict == HelloVerdict::verified;
    EXPECT_EQ(check.hello.has_value(), verified);
    // Checking the same record again must give the same answer: the function doesn't turn a
    // repeated hello down.
    EXPECT_EQ(verify_client_hello(c.record, SECRET, at(c.now)).hello.has_value(), verified);
}

// Depends on SECRET being initialised already, which holds because globals in one source file are
// initialised from top to bottom.
const Bytes SIGNED = signed_hello(client_hello(), SECRET, SENT_AT);
const Bytes SIGNED_WITH_OTHER_SECRET = signed_hello(client_hello(), OTHER_SECRET, SENT_AT);

// The window is inclusive on both sides: 120 seconds off is verified, 121 is clock_skewed. A clock
// of SENT_AT + 120 puts the client behind, hence -120. Wrong record or handshake types are set
// before signing, so those two refusals come from the type byte and not from the MAC.
INSTANTIATE_TEST_SUITE_P(
    ClientHello, FakeTlsVerifyCases,
    testing::Values(
        VerifyCase{"Fresh", SIGNED, SENT_AT, HelloVerdict::verified, 0},
        VerifyCase{"ClientBehindBy120s", SIGNED, SENT_AT + 120, HelloVerdict::verified, -120},
        VerifyCase{"ClientAheadBy120s", SIGNED, SENT_AT - 120, HelloVerdict::verified, 120},
        VerifyCase{"ClientBehindBy121s", SIGNED, SENT_AT + 121, HelloVerdict::clock_skewed, -121},
        VerifyCase{"ClientAheadBy121s", SIGNED, SENT_AT - 121, HelloVerdict::clock_skewed, 121},
        VerifyCase{"ClientBehindBy300s", SIGNED, SENT_AT + 300, HelloVerdict::clock_skewed, -300},
        VerifyCase{"ClientAheadBy300s", SIGNED, SENT_AT - 300, HelloVerdict::clock_skewed, 300},
        VerifyCase{"ClientBehindByADay", SIGNED, SENT_AT + 86400, HelloVerdict::clock_skewed,
                   -86400},
        VerifyCase{"TimestampAfter2038", signed_hello(client_hello(), SECRET, SENT_AFTER_2038),
                   SENT_AFTER_2038, HelloVerdict::verified, 0},
        VerifyCase{"ClientAfter2038AheadBy300s",
                   signed_hello(client_hello(), SECRET, SENT_AFTER_2038), SENT_AFTER_2038 - 300,
                   HelloVerdict::clock_skewed, 300},
        VerifyCase{"OtherSecret", SIGNED_WITH_OTHER_SECRET, SENT_AT, HelloVerdict::not_ours, 0},
        // A stranger's time says nothing about our users' clocks.
        VerifyCase{"OtherSecretAt300s", SIGNED_WITH_OTHER_SECRET, SENT_AT + 300,
                   HelloVerdict::not_ours, 0},
        VerifyCase{"ChangedAfterSigning", with_byte(SIGNED, 300, 0x00), SENT_AT,
                   HelloVerdict::not_ours, 0},
        VerifyCase{"ChangedAfterSigningAt300s", with_byte(SIGNED, 300, 0x00), SENT_AT + 300,
                   HelloVerdict::not_ours, 0},
        VerifyCase{"ShortestRecord43Bytes", signed_hello(client_hello(43), SECRET, SENT_AT),
                   SENT_AT, HelloVerdict::verified, 0},
        VerifyCase{"RecordOf42Bytes", truncated(SIGNED, 42), SENT_AT, HelloVerdict::not_ours, 0},
        VerifyCase{"NotHandshakeRecord",
                   signed_hello(with_byte(client_hello(), 0, tls13::ContentType::application_data),
                                SECRET, SENT_AT),
                   SENT_AT, HelloVerdict::not_ours, 0},
        VerifyCase{"NotClientHello",
                   signed_hello(with_byte(client_hello(), 5, 0x02), SECRET, SENT_AT), SENT_AT,
                   HelloVerdict::not_ours, 0}),
    [](const testing::TestParamInfo<VerifyCase>& info) { return info.param.name; });

TEST(FakeTlsVerify, ReturnsRandomAndTimestamp) {
    const Bytes record = signed_hello(client_hello(), SECRET, SENT_AT);
    const auto hello = verify_client_hello(record, SECRET, at(SENT_AT)).hello;
    ASSERT_TRUE(hello);
    // The random comes back exactly as it was on the wire, with the time still XORed into its last
    // four bytes; only the separate timestamp field is unmasked.
    EXPECT_TRUE(std::equal(hello->client_random.begin(), hello->client_random.end(),
                           record.begin() + CLIENT_RANDOM_OFFSET));
    EXPECT_EQ(hello->timestamp, SENT_AT);
}

TEST(FakeTlsVerify, NowDefaultsToTheClock) {
    // Floored to whole seconds because the hello carries no finer time. A second passing before
    // the check is harmless, as the window is 120 seconds wide, while the 3600-second-old hello
    // below falls well outside it.
    const auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
    const auto sent_at = static_cast<std::uint32_t>(now.time_since_epoch().count());
    EXPECT_TRUE(verify_client_hello(signed_hello(client_hello(), SECRET, sent_at), SECRET).hello);
    EXPECT_FALSE(
        verify_client_hello(signed_hello(client_hello(), SECRET, sent_at - 3600), SECRET).hello);
}

struct SessionIdCase {
    std::string name;
    // An id spans bytes 44 to 75, so 76 is the smallest record that holds it whole and 75 is one
    // byte short.
    std::size_t record_size;
    std::uint8_t length_byte;
    bool echoed;  // false: 32 zero bytes
};

void PrintTo(const SessionIdCase& c, std::ostream* out) {
    *out << c.name;
}

class FakeTlsSessionIdCases : public testing::TestWithParam<SessionIdCase> {};

TEST_P(FakeTlsSessionIdCases, TakesIdOnlyWhenWholeAnd32Bytes) {
    const SessionIdCase& c = GetParam();
    const Bytes record = signed_hello(client_hello(c.record_size, c.length_byte), SECRET, SENT_AT);
    const auto hello = verify_client_hello(record, SECRET, at(SENT_AT)).hello;
    // An unusable session id doesn't make the hello fail; it only changes which id is returned.
    ASSERT_TRUE(hello);

    // Value-initialised to zeros, which is what the cases without an echo expect. The copy is
    // skipped for them, so the 75-byte record is not read past its end.
    SessionId expected{};
    if (c.echoed) std::copy_n(record.begin() + SESSION_ID_OFFSET, SESSION_ID_LEN, expected.begin());
    EXPECT_EQ(hello->session_id, expected);
    // The answer carries whatever the check settled on.
    const Bytes flight = build_server_hello(SECRET, hello->client_random, hello->session_id);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flight.begin() + 44));
}

INSTANTIATE_TEST_SUITE_P(ClientHello, FakeTlsSessionIdCases,
                         testing::Values(SessionIdCase{"Echoed", 517, 32, true},
                                         SessionIdCase{"RecordEndsWithId", 76, 32, true},
                                         SessionIdCase{"LengthByteNot32", 517, 16, false},
                                         SessionIdCase{"RecordEndsInsideId", 75, 32, false}),
                         [](const testing::TestParamInfo<SessionIdCase>& info) {
                             return info.param.name;
                         });

const ClientRandom CLIENT_RANDOM = [] {
    ClientRandom r{};
    // Gives each position its own value, up to 31 * 7 = 217, so shifted or reordered bytes would
    // change the MAC input.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 7);
    return r;
}();
const SessionId SESSION_ID = [] {
    SessionId id{};
    id.fill(0x3C);
    return id;
}();

std::size_t be16(const Bytes& b, std::size_t pos) {
    // Both bytes are promoted to int before the shift, so the high one isn't lost: 0x40, 0x00
    // gives 16384. The caller must make sure that pos + 1 is inside the buffer.
    return b[pos] << 8 | b[pos + 1];
}

TEST(FakeTlsServerHello, FlightIsServerHelloCcsAndFiller) {
    const Bytes flight = build_server_hello(SECRET, CLIENT_RANDOM, SESSION_ID);
    // The bounds are 138 fixed bytes plus 1900 to 2100 bytes of filler.
    ASSERT_GE(flight.size(), 2038u);
    ASSERT_LE(flight.size(), 2238u);

    const std::string zeros32(64, '0');
    const Bytes expected_hello = from_hex(
        "160303007a"
        "020000760303" +
        zeros32 + "20" + zeros32 +
        "130100002e"
        "00330024001d0020" +
        zeros32 + "002b00020304");
    // The ServerHello record takes 127 bytes: a 5-byte header plus 0x7a = 122. The three fields
    // that vary or are tested elsewhere are blanked, so that the rest can be compared exactly.
    Bytes hello(flight.begin(), flight.begin() + 127);
    std::fill_n(hello.begin() + 11, 32, 0);  // server random
    std::fill_n(hello.begin() + 44, 32, 0);  // session id
    std::fill_n(hello.begin() + 89, 32, 0);  // key share
    EXPECT_EQ(to_hex(hello), to_hex(expected_hello));

    // Six bytes of ChangeCipherSpec at 127 are followed by the application data type and version;
    // the filler's length sits at 136 and its body starts at 138.
    EXPECT_EQ(to_hex(ByteView(flight).subspan(127, 9)), "140303000101170303");
    const std::size_t filler = be16(flight, 136);
    EXPECT_GE(filler, 1900u);
    EXPECT_LE(filler, 2100u);
    EXPECT_EQ(flight.size(), 138 + filler);
}

TEST(FakeTlsServerHello, ServerRandomSignsClientRandomAndFlight) {
    const Bytes flight = build_server_hello(SECRET, CLIENT_RANDOM, SESSION_ID);

    Bytes signed_part(CLIENT_RANDOM.begin(), CLIENT_RANDOM.end());
    signed_part.insert(signed_part.end(), flight.begin(), flight.end());
    // The server random holds the MAC, so it is zeroed for the computation. It sits at 11 within
    // the flight, shifted here by the client random placed in front. Session id, key share and
    // filler are all covered.
    std::fill_n(signed_part.begin() + CLIENT_RANDOM_LEN + 11, 32, 0);
    const Sha256Digest mac = hmac_sha256(SECRET, signed_part);
    EXPECT_EQ(to_hex(ByteView(flight).subspan(11, 32)), to_hex(mac));
}

TEST(FakeTlsServerHello, EchoesSessionIdWithFreshKeyShareAndFiller) {
    const Bytes first = build_server_hello(SECRET, CLIENT_RANDOM, SESSION_ID);
    const Bytes second = build_server_hello(SECRET, CLIENT_RANDOM, SESSION_ID);

    EXPECT_TRUE(std::equal(SESSION_ID.begin(), SESSION_ID.end(), first.begin() + 44));
    EXPECT_NE(to_hex(ByteView(first).subspan(89, 32)), to_hex(ByteView(second).subspan(89, 32)));

    // Two flights may have equal lengths by chance, so twenty are drawn and just two different
    // sizes are required.
    std::set<std::size_t> sizes;
    for (int i = 0; i < 20; ++i)
        sizes.insert(build_server_hello(SECRET, CLIENT_RANDOM, SESSION_ID).size());
    EXPECT_GT(sizes.size(), 1u) << "the flight length must not give the proxy away";
}

struct WrapCase {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> records;
};

void PrintTo(const WrapCase& c, std::ostream* out) {
    *out << c.name;
}

class FakeTlsWrapCases : public testing::TestWithParam<WrapCase> {};

TEST_P(FakeTlsWrapCases, CutsIntoAppDataRecords) {
    const WrapCase& c = GetParam();
    Bytes data(c.size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    // Bytes already in the output must survive, since wrapping appends to the buffer.
    const Bytes before = {0xAA, 0xBB};
    Bytes out = before;

    wrap_tls_record(data, out);

    ASSERT_TRUE(std::equal(before.begin(), before.end(), out.begin()));
    std::vector<std::size_t> records;
    Bytes payload;
    for (std::size_t pos = before.size(); pos < out.size();) {
        // Stops before a header that would run past the end; the check on the length below does
        // the same for the payload.
        ASSERT_LE(pos + 5, out.size());
        EXPECT_EQ(to_hex(ByteView(out).subspan(pos, 3)), "170303");
        const std::size_t len = be16(out, pos + 3);
        ASSERT_LE(pos + 5 + len, out.size());
        records.push_back(len);
        payload.insert(payload.end(), out.begin() + pos + 5, out.begin() + pos + 5 + len);
        pos += 5 + len;
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(payload, data);
}

// 16384 bytes is the largest payload per record, so 40000 splits into 16384 + 16384 + 7232. Empty
// input adds nothing, not even an empty record.
INSTANTIATE_TEST_SUITE_P(RecordLayer, FakeTlsWrapCases,
                         testing::Values(WrapCase{"Nothing", 0, {}}, WrapCase{"OneByte", 1, {1}},
                                         WrapCase{"OneFullRecord", 16384, {16384}},
                                         WrapCase{"OneByteOverARecord", 16385, {16384, 1}},
                                         WrapCase{"ThreeRecords", 40000, {16384, 16384, 7232}}),
                         [](const testing::TestParamInfo<WrapCase>& info) {
                             return info.param.name;
                         });

struct HeaderCase {
    std::string name;
    std::string hex;
    std::uint8_t type;
    std::size_t length;
};

void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

class FakeTlsHeaderCases : public testing::TestWithParam<HeaderCase> {};

TEST_P(FakeTlsHeaderCases, ReadsTypeAndBigEndianLength) {
    const HeaderCase& c = GetParam();
    const Bytes bytes = from_hex(c.hex);
    // The fixed-size span trusts the pointer and count given to it, so each hex string must decode
    // to at least five bytes.
    const TlsRecordHeader header =
        parse_tls_record_header(std::span<const std::uint8_t, tls13::HEADER_SIZE>(bytes.data(), 5));
    EXPECT_EQ(header.type, c.type);
    EXPECT_EQ(header.length, c.length);
}

// The parser reports the length as it stands, without capping it at the 16384 used for wrapping:
// ffff gives 65535, and 0 is accepted too.
INSTANTIATE_TEST_SUITE_P(
    RecordLayer, FakeTlsHeaderCases,
    testing::Values(HeaderCase{"ApplicationDataOf256", "1703030100", 23, 256},
                    HeaderCase{"HandshakeOfTheLargestLength", "160301ffff", 22, 65535},
                    HeaderCase{"ChangeCipherSpecOfOne", "1403030001", 20, 1},
                    HeaderCase{"EmptyAlert", "1503030000", 21, 0}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillmoor
