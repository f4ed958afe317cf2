// The record reader against what a peer may send, however the bytes arrive:
// what it gives, which key updates it asks us to answer, and where reading ends.
#include "tls_record_reader.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

namespace quillmoor::tls13 {
namespace {

// Needs no special case, since the feeding loop takes the smallest of piece, bytes left and room.
constexpr std::size_t ALL_AT_ONCE = SIZE_MAX;
// 32 bytes is the length of a traffic secret for a suite built on SHA-256, as 0x1301 is.
const Bytes SECRET(32, 0x5c);

// The peer and the reader each start from this same state, so their keys and record counts agree
// from the first record on.
RecordProtection protection() {
    return RecordProtection(*suite_of(0x1301), SECRET);
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Elements of a braced list are evaluated from left to right, so records made inside the call are
// sealed in the order they go on the wire. Function arguments would give no such promise, and a
// record sealed out of turn would not open.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Seals records as the peer does, its key moving on after each KeyUpdate it sends.
class Peer {
public:
    // Each seal uses up one record number, so a record must reach the wire in the order it was
    // sealed.
    Bytes record(ContentType type, ByteView content) {
        Bytes sealed(RecordProtection::sealed_size(content.size()));
        EXPECT_TRUE(sealer_.seal(type, content, sealed.data()));
        return sealed;
    }
    Bytes data(std::string_view text) {
        return record(ContentType::application_data, bytes_of(text));
    }
    // The message itself goes out under the old key; only what follows uses the new one. Updating
    // first would make the reader fail on the KeyUpdate record.
    Bytes key_update(std::uint8_t request) {
        Bytes sealed = record(ContentType::handshake, key_update_message(request));
        update();
        return sealed;
    }
    Bytes close_notify() { return record(ContentType::alert, Bytes{WARNING, CLOSE_NOTIFY}); }
    // For cases that build a KeyUpdate out of plain records and so have to move the key on
    // themselves.
    void update() { sealer_.update(); }

    // A handshake message: its type, a three-byte length of 1, and the request byte. Any value can
    // be passed, so a case can send an invalid one.
    static Bytes key_update_message(std::uint8_t request) { return {KEY_UPDATE, 0, 0, 1, request}; }

private:
    RecordProtection sealer_ = protection();
};

Bytes empty_records(Peer& peer, int count) {
    Bytes wire;
    for (int i = 0; i < count; ++i) wire = joined({wire, peer.data("")});
    return wire;
}

// Seven bytes: the type, a length of 3 and a body that is no real ticket. It can stand in for one
// because the reader skips the body.
const Bytes TICKET = {NEW_SESSION_TICKET, 0, 0, 3, 't', 'k', 't'};

struct ReaderCase {
    std::string name;
    std::function<Bytes(Peer&)> wire;
    std::size_t piece;      // the wire arrives this many bytes at a time
    std::size_t read_size;  // of every read
    std::string data;       // all the reads gave
    bool update_requested;
    bool closed;
    // The OpenSSL reason code that ended reading, or 0 when nothing was refused. A close_notify
    // sets closed and leaves this 0.
    int refusal;
};

void PrintTo(const ReaderCase& c, std::ostream* out) {
    *out << c.name;
}

// Collects over the whole wire, since read_all() runs again after each piece.
struct Outcome {
    std::string data;
    bool update_requested = false;
};

// Reads until a read gives nothing. A read may give something only where
// readable() says so, or a waiting socket would never wake.
void read_all(RecordReader& reader, std::size_t read_size, Outcome& outcome) {
    Bytes into(read_size);
    for (;;) {
        // Both are taken before the read, because the read may change them.
        const bool readable = reader.readable();
        const bool ended = reader.ended();
        const RecordReader::Read read = reader.read(into);
        if (!readable) {
            EXPECT_EQ(read.size, 0u);
            // Reading while not readable must not end the stream either, since nobody would be
            // woken to notice.
            EXPECT_EQ(reader.ended(), ended);
        }
        // Noted before the loop can stop, because a read that gives no data may still report a
        // KeyUpdate to answer.
        outcome.update_requested = outcome.update_requested || read.update_requested;
        if (read.size == 0) break;
        outcome.data.append(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(read.size));
    }
}

class RecordReaderCases : public testing::TestWithParam<ReaderCase> {};

// Plays the reader's owner: copies a piece into the reader's buffer, reports its size, and reads
// until nothing comes. The whole wire is fed even after the reader has ended, which is how the
// cases with bytes after a close_notify show that those are ignored.
TEST_P(RecordReaderCases, GivesTheDataAndEndsWhereThePeerEndsIt) {
    const ReaderCase& c = GetParam();
    Peer peer;
    const Bytes wire = c.wire(peer);
    RecordReader reader(protection());
    Outcome outcome;
    for (ByteView left(wire); !left.empty();) {
        // Asked for anew on each pass, since receiving and reading change how much space there is.
        const auto room = reader.room();
        const std::size_t size = std::min({c.piece, left.size(), room.size()});
        std::copy_n(left.begin(), size, room.begin());
        reader.received(size);
        left = left.subspan(size);
        read_all(reader, c.read_size, outcome);
    }
    EXPECT_EQ(outcome.data, c.data);
    EXPECT_EQ(outcome.update_requested, c.update_requested);
    EXPECT_EQ(reader.closed(), c.closed);
    EXPECT_EQ(reader.refusal(), c.refusal);
    // With everything read, only an ended reader may still be readable: its owner has to wake and
    // see the end, while a live one must wait for more bytes.
    EXPECT_EQ(reader.readable(), reader.ended());
}

// The largest content one record may carry; one character more must be refused.
const std::string FULL_RECORD(MAX_CONTENT, 'f');

// Each case gives the wire, the piece size, the read size, then the data, flags and refusal
// expected. Data ahead of a bad record is still delivered, so several refusals expect "a" rather
// than nothing.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordReaderCases,
    testing::Values(
        ReaderCase{"HeadersSplitOverPieces",
                   [](Peer& p) {
                       // Pieces of 3 are shorter than the 5-byte record header, so headers have to
                       // be put together from several pieces.
                       return joined({p.data("hello"), p.data("world")});
                   },
                   3, 100, "helloworld", false, false, 0},
        ReaderCase{"ARecordOverManyPieces", [](Peer& p) { return p.data(FULL_RECORD); }, 1000,
                   65536, FULL_RECORD, false, false, 0},
        ReaderCase{"EverythingAByteAtATime",
                   [](Peer& p) {
                       return joined({p.data("a"), p.record(ContentType::handshake, TICKET),
                                      p.key_update(UPDATE_REQUESTED), p.data("b"),
                                      p.close_notify()});
                   },
                   1, 100, "ab", true, true, 0},
        ReaderCase{"AKeyUpdateBetweenData",
                   [](Peer& p) {
                       // "after" is sealed under the next key and opens only if the reader moved
                       // its own key on at the KeyUpdate.
                       return joined(
                           {p.data("before"), p.key_update(UPDATE_NOT_REQUESTED), p.data("after")});
                   },
                   ALL_AT_ONCE, 100, "beforeafter", false, false, 0},
        // The first record opens in place; what follows waits until it is read.
        ReaderCase{"TwoRequestedUpdatesBetweenDataReadInSmallPieces",
                   [](Peer& p) {
                       // The ten characters take reads of 3, 3, 3 and 1, with the later records
                       // waiting behind them. The key moves on twice, once for each update.
                       return joined({p.data("0123456789"), p.key_update(UPDATE_REQUESTED),
                                      p.key_update(UPDATE_REQUESTED), p.data("abcdefghij")});
                   },
                   ALL_AT_ONCE, 3, "0123456789abcdefghij", true, false, 0},
        ReaderCase{"AKeyUpdateSplitOverTwoRecords",
                   [](Peer& p) {
                       // Both parts, 3 and 2 bytes, are sealed under the old key. The update
                       // follows by hand, because record() does not know that it carried a
                       // KeyUpdate.
                       const Bytes message = Peer::key_update_message(UPDATE_NOT_REQUESTED);
                       Bytes wire =
                           joined({p.record(ContentType::handshake, ByteView(message).first(3)),
                                   p.record(ContentType::handshake, ByteView(message).subspan(3))});
                       p.update();
                       return joined({wire, p.data("after")});
                   },
                   ALL_AT_ONCE, 100, "after", false, false, 0},
        ReaderCase{"TicketsWholeAndSplitAreSkipped",
                   [](Peer& p) {
                       // Splitting after 2 bytes cuts inside the message's own 4-byte header, so
                       // even its length is not known from the first record.
                       return joined({p.record(ContentType::handshake, TICKET),
                                      p.record(ContentType::handshake, ByteView(TICKET).first(2)),
                                      p.record(ContentType::handshake, ByteView(TICKET).subspan(2)),
                                      p.data("data")});
                   },
                   ALL_AT_ONCE, 100, "data", false, false, 0},
        ReaderCase{"AKeyUpdateNotEndingItsRecord",
                   [](Peer& p) {
                       // The key changes between records, so a KeyUpdate must be the last thing in
                       // its record. The ticket behind it breaks that.
                       return p.record(
                           ContentType::handshake,
                           joined({Peer::key_update_message(UPDATE_NOT_REQUESTED), TICKET}));
                   },
                   ALL_AT_ONCE, 100, "", false, false, SSL_R_NOT_ON_RECORD_BOUNDARY},
        ReaderCase{
            "AKeyUpdateOfAnUnknownValue",
            [](Peer& p) { return p.record(ContentType::handshake, Peer::key_update_message(2)); },
            ALL_AT_ONCE, 100, "", false, false, SSL_R_BAD_KEY_UPDATE},
        ReaderCase{"AHandshakeMessageNeitherTicketNorUpdate",
                   [](Peer& p) {
                       // Type 20 is a Finished, which has no place once the handshake is over.
                       return p.record(ContentType::handshake, Bytes{20, 0, 0, 2, 'h', 'i'});
                   },
                   ALL_AT_ONCE, 100, "", false, false, SSL_R_UNEXPECTED_MESSAGE},
        ReaderCase{"DataInsideASplitHandshakeMessage",
                   [](Peer& p) {
                       // Only 5 of the ticket's 7 bytes are sent. A split handshake message may
                       // not be interrupted by another record type, so the data is refused and not
                       // delivered.
                       return joined({p.record(ContentType::handshake, ByteView(TICKET).first(5)),
                                      p.data("data")});
                   },
                   ALL_AT_ONCE, 100, "", false, false, SSL_R_UNEXPECTED_MESSAGE},
        ReaderCase{"ARecordAfterCloseNotify",
                   [](Peer& p) {
                       return joined({p.data("a"), p.close_notify(), p.data("b")});
                   },
                   ALL_AT_ONCE, 100, "a", false, true, 0},
        ReaderCase{"BytesOfNoRecordAfterCloseNotify",
                   [](Peer& p) {
                       // Bytes after the close are not parsed, so junk causes no refusal.
                       return joined({p.data("a"), p.close_notify(), bytes_of("junk")});
                   },
                   2, 100, "a", false, true, 0},
        ReaderCase{"AFatalAlert",
                   [](Peer& p) {
                       // Level 2 is fatal. The refusal is the alert's number plus the offset
                       // OpenSSL uses for alerts from the peer.
                       return p.record(ContentType::alert, Bytes{2, SSL_AD_HANDSHAKE_FAILURE});
                   },
                   ALL_AT_ONCE, 100, "", false, false,
                   SSL_AD_REASON_OFFSET + SSL_AD_HANDSHAKE_FAILURE},
        ReaderCase{"AnAlertOfThreeBytes",
                   [](Peer& p) {
                       // An alert is exactly two bytes, a level and a description, so even a
                       // well-formed close_notify with one byte behind it does not count as a
                       // close.
                       return p.record(ContentType::alert, Bytes{WARNING, CLOSE_NOTIFY, 0});
                   },
                   ALL_AT_ONCE, 100, "", false, false, SSL_R_BAD_LENGTH},
        ReaderCase{"ContentOverARecordsLimit",
                   [](Peer& p) {
                       return joined({p.data("a"), p.data(FULL_RECORD + "!")});
                   },
                   ALL_AT_ONCE, 65536, "a", false, false, SSL_R_DATA_LENGTH_TOO_LONG},
        ReaderCase{"NothingAfterARecordThatFailsAuthentication",
                   [](Peer& p) {
                       Bytes wire = joined({p.data("a"), p.data("b"), p.data("c")});
                       // The three records are the same size, so this is the last byte of the
                       // second one. "c" is intact but must not be given either, because reading
                       // ends at the first failure.
                       wire[2 * RecordProtection::sealed_size(1) - 1] ^= 1;  // the tag of "b"
                       return wire;
                   },
                   ALL_AT_ONCE, 100, "a", false, false, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
        ReaderCase{"ThirtyTwoEmptyRecordsThenData",
                   [](Peer& p) {
                       // 32 empty records in a row are the most the reader puts up with. The next
                       // case sends one more and is refused before its data.
                       return joined({empty_records(p, 32), p.data("a")});
                   },
                   ALL_AT_ONCE, 100, "a", false, false, 0},
        ReaderCase{"ThirtyThreeEmptyRecordsThenData",
                   [](Peer& p) {
                       return joined({empty_records(p, 33), p.data("a")});
                   },
                   ALL_AT_ONCE, 100, "", false, false, SSL_R_RECORD_TOO_SMALL}),
    [](const testing::TestParamInfo<ReaderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillmoor::tls13
