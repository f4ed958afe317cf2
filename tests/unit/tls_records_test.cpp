// TLS 1.3 record protection against numbers it did not produce: the simple
// 1-RTT handshake of RFC 8448 (section 3), TLS_AES_128_GCM_SHA256. And the
// queue of outgoing records, which keeps nothing of a record it failed to seal.
#include "tls_records.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmoor::tls13 {
namespace {

// Checks record sealing and opening from both sides: the first two tests compare with known bytes,
// the later ones compare protections with each other. Every RecordProtection starts from a traffic
// secret and counts its own records, so two of them agree only while they have handled the same
// number in the same order. The helpers turn a refused seal or open into empty bytes, which lets a
// test check a refusal with empty(). The last test puts the queue of outgoing records on top of a
// protection and makes its second seal fail.
constexpr std::uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;

// The trace's application data: the bytes 0 to 49.
constexpr const char* FIFTY_BYTES =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "202122232425262728292a2b2c2d2e2f3031";
constexpr const char* CLOSE_NOTIFY = "0100";

struct TraceRecord {
    ContentType type;
    const char* content;
    // Null for a record the trace protects too whose bytes are not copied here:
    // it is sealed only so that the sequence number moves on.
    const char* protected_record;
};

// The secret is the only input to the code under test; key and iv are just expected values for the
// derivation.
struct TraceDirection {
    const char* name;
    const char* traffic_secret;
    const char* key;
    const char* iv;
    std::vector<TraceRecord> records;
};

// A direction without records still has its key and IV checked; the sealing test then has nothing
// to loop over.
const TraceDirection TRACE[] = {
    {"server handshake",
     "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38",
     "3fce516009c21727d0f2e4e86ee403bc",
     "5d313eb2671276ee13000b30",
     {}},
    {"client handshake",
     "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21",
     "dbfaa693d1762c5b666af5d950258d01",
     "5bd3c71b836e0b76bb73265f",
     {{ContentType::handshake,
       // Finished
       "14000020a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61",
       "170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc"
       "46deb384bd1caeacab6867d726c40546"}}},
    {"server application",
     "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643",
     "9f02283b6c9c07efc26bb9f2ac92e356",
     "cf782b88dd83549aadf1e984",
     {{ContentType::handshake, "04000000", nullptr},  // in place of the NewSessionTicket
      {ContentType::application_data, FIFTY_BYTES, nullptr},
      {ContentType::alert, CLOSE_NOTIFY, "1703030013b58fd67166ebf599d24720cfbe7efa7a8864a9"}}},
};

// The default value, type 0 with no content, stands for a record that did not open.
struct OpenedRecord {
    std::uint8_t type = 0;
    Bytes content;
};

OpenedRecord open_record(RecordProtection& opener, ByteView record) {
    // The buffer has the size of the whole record, header included, so it has room to spare; it is
    // cut to the reported content size after opening.
    Bytes out(record.size());
    const auto opened =
        opener.open(record.first(HEADER_SIZE), record.subspan(HEADER_SIZE), out.data());
    if (!opened) return {};
    out.resize(opened->size);
    return {opened->type, out};
}

Suite aes128() {
    return *suite_of(TLS_AES_128_GCM_SHA256);
}

TEST(TlsRecordTrace, TrafficSecretsGiveTheTracesKeysAndIvs) {
    for (const TraceDirection& direction : TRACE) {
        SCOPED_TRACE(direction.name);
        const TrafficKeys keys = traffic_keys(aes128(), from_hex(direction.traffic_secret));
        // The comparison takes the first 16 bytes, an AES-128 key's length and that of the trace's
        // 32 hex digits.
        EXPECT_EQ(to_hex(ByteView(keys.key).first(16)), direction.key);
        EXPECT_EQ(to_hex(keys.iv), direction.iv);
    }
}

TEST(TlsRecordTrace, SealingGivesTheTracesRecordsAndOpeningTheirContent) {
    for (const TraceDirection& direction : TRACE) {
        SCOPED_TRACE(direction.name);
        // Both are made once per direction, outside the record loop: the nonce depends on the
        // sequence number, so a fresh protection for each record would seal the third one as if it
        // were the first.
        RecordProtection sealer(aes128(), from_hex(direction.traffic_secret));
        RecordProtection opener(aes128(), from_hex(direction.traffic_secret));
        for (const TraceRecord& record : direction.records) {
            const Bytes content = from_hex(record.content);
            // Close_notify's 2 bytes become a body of 19 (0x0013 in the trace's header): the
            // content, one byte for the inner type and a 16-byte tag. With the 5-byte header that
            // makes 24.
            Bytes sealed(RecordProtection::sealed_size(content.size()));
            ASSERT_TRUE(sealer.seal(record.type, content, sealed.data()));
            if (record.protected_record) {
                EXPECT_EQ(to_hex(sealed), record.protected_record);
            }
            // Where the trace has the bytes, the opener gets those and not the sealer's, so an
            // error made alike in sealing and opening can't hide.
            const Bytes wire = record.protected_record ? from_hex(record.protected_record) : sealed;
            const auto opened = open_record(opener, wire);
            // The type must come from inside the encryption: the outer header says 0x17,
            // application data, even for the handshake and alert records.
            EXPECT_EQ(opened.type, static_cast<std::uint8_t>(record.type));
            EXPECT_EQ(opened.content, content);
        }
    }
}

const Bytes TRAFFIC_SECRET(32, 0x5c);

// Returns an empty vector when the seal is refused. A sealed record has at least a header and a
// tag, so empty() can't be mistaken for success.
Bytes sealed(RecordProtection& writer, ByteView content) {
    Bytes record(RecordProtection::sealed_size(content.size()));
    if (!writer.seal(ContentType::application_data, content, record.data())) return {};
    return record;
}

TEST(RecordProtection, AKeyProtectsNoMoreRecordsThanItsLimitUntilUpdated) {
    const Bytes content(10, 7);
    RecordProtection writer(aes128(), TRAFFIC_SECRET, 2);
    // Supplies valid records beyond the reader's limit, so that the refusal of the third comes
    // from that limit and not from a bad record.
    RecordProtection unlimited(aes128(), TRAFFIC_SECRET);
    RecordProtection reader(aes128(), TRAFFIC_SECRET, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(writer.records_left(), static_cast<std::uint64_t>(2 - i));
        EXPECT_FALSE(sealed(writer, content).empty());
        EXPECT_EQ(open_record(reader, sealed(unlimited, content)).content, content);
    }
    EXPECT_TRUE(sealed(writer, content).empty());
    EXPECT_TRUE(open_record(reader, sealed(unlimited, content)).content.empty());
    // The update brings in the next key with its own allowance, so the writer that has just
    // refused seals again.
    writer.update();
    EXPECT_FALSE(sealed(writer, content).empty());
}

// Records sealed from byte ranges cut anywhere, empty ones among them, are
// the records of the same bytes joined, and each takes just its own bytes.
TEST(RecordProtection, RecordsGatheredAcrossRangesAreThoseOfTheJoinedBytes) {
    Bytes content(100);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
    // The sizes add up to the 100 bytes of content, which is why nothing may be left at the end.
    const std::size_t record_sizes[] = {37, 1, 62};
    // Each list of n cuts gives n + 1 ranges. {0} starts with an empty one, {36, 38} has a range
    // that the first record's end at 37 splits, and {50, 50, 100} gives lengths 50, 0, 50, 0.
    const std::vector<std::vector<std::size_t>> cuts = {{},       {0},           {37},
                                                        {36, 38}, {1, 2, 3, 99}, {50, 50, 100}};
    for (const auto& at : cuts) {
        std::vector<ByteView> parts;
        std::size_t from = 0;
        for (const std::size_t cut : at) {
            parts.push_back(ByteView(content).subspan(from, cut - from));
            from = cut;
        }
        parts.push_back(ByteView(content).subspan(from));
        // One object serves all three records: it keeps the position that each seal moves on from.
        GatheredBytes gathered(parts);
        RecordProtection writer(aes128(), TRAFFIC_SECRET);
        // Seals the same records in step with the writer, from the same secret, so equal sequence
        // numbers make the bytes comparable.
        RecordProtection joined(aes128(), TRAFFIC_SECRET);
        std::size_t start = 0;
        for (const std::size_t size : record_sizes) {
            Bytes record(RecordProtection::sealed_size(size));
            ASSERT_TRUE(writer.seal(ContentType::application_data, gathered, size, record.data()));
            EXPECT_EQ(record, sealed(joined, ByteView(content).subspan(start, size)))
                << "record at " << start << ", cuts " << at.size();
            start += size;
        }
        EXPECT_EQ(gathered.left(), 0u);
    }
}

struct FailedSeal {
    const char* name;
    std::size_t content_size;
    std::uint64_t records_per_key;
};

TEST(OutgoingRecords, NothingOfARecordThatFailedToSealStaysQueued) {
    // In the first case the content and tag alone fill MAX_BODY, and the inner type byte takes the
    // body one over. In the second the first record uses up the key's only seal.
    const FailedSeal failures[] = {
        {"content over a record's", MAX_BODY - TAG_SIZE, MAX_RECORDS_PER_KEY},
        {"the key's records spent", 10, 1},
    };
    const Bytes first(100, 1);
    for (const FailedSeal& failure : failures) {
        SCOPED_TRACE(failure.name);
        RecordProtection writer(aes128(), TRAFFIC_SECRET, failure.records_per_key);
        OutgoingRecords outgoing;
        ASSERT_TRUE(outgoing.seal(writer, ContentType::application_data, first));
        // A copy of the queue from before the failing call, to compare with what the queue holds
        // after it.
        const Bytes queued(outgoing.unsent().begin(), outgoing.unsent().end());
        EXPECT_FALSE(
            outgoing.seal(writer, ContentType::application_data, Bytes(failure.content_size, 'p')));
        EXPECT_EQ(Bytes(outgoing.unsent().begin(), outgoing.unsent().end()), queued);
        RecordProtection reader(aes128(), TRAFFIC_SECRET);
        EXPECT_EQ(open_record(reader, queued).content, first);
        outgoing.clear();
    }
}

}  // namespace
}  // namespace quillmoor::tls13
