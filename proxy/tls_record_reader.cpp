/*
 * Turns received TLS 1.3 records into application data. Sealed bytes lie between begin_ and end_
 * of one buffer, and content opened in place but not yet read lies between plain_begin_ and
 * plain_end_. A read hands out such leftovers first, then opens records from the front, sending
 * alerts and handshake messages to their own handlers. The caller alternates: read until nothing
 * comes, then fill room() and report the count with received().
 */
#include "tls_record_reader.hpp"

#include <openssl/ssl.h>

#include <algorithm>

namespace quillmoor::tls13 {

namespace {

constexpr std::size_t MESSAGE_HEADER_SIZE = 4;
// Whatever the peer sends after the handshake is a ticket or a key update: small.
constexpr std::size_t MAX_HANDSHAKE_MESSAGE = 64 * 1024;
// OpenSSL takes no more empty records, nor key updates, in a row.
constexpr std::size_t MAX_RECORDS_WITHOUT_DATA = 32;

// The length is three bytes, high byte first, after the type: 0, 1, 4 gives 260. The caller makes
// sure the four header bytes are there.
std::size_t message_body_size(ByteView message) {
    return static_cast<std::size_t>(message[1]) << 16 | static_cast<std::size_t>(message[2]) << 8 |
           message[3];
}

}  // namespace

std::span<std::uint8_t> RecordReader::room() {
    if (received_.capacity() == 0) {
        // All of a flight buffer's room: the more records one receive takes,
        // the fewer receives, and the fewer records begun at its end that
        // have to move to its front.
        received_ = take_buffer_of(FLIGHT_BUFFER_ROOM);
    } else if (received_.size() - end_ < HEADER_SIZE + MAX_BODY) {
        // A record's start moves to the front, so that the whole record fits behind it.
        std::copy(received_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  received_.begin() + static_cast<std::ptrdiff_t>(end_), received_.begin());
        // A record begun at 900 with end_ at 1000 now ends at 100, so end_ must be changed before
        // begin_ is cleared. The plain range can be dropped because room() is called only after a
        // read gave nothing.
        end_ -= begin_;
        begin_ = plain_begin_ = plain_end_ = 0;
    }
    return std::span(received_).subspan(end_);
}

void RecordReader::release() {
    // Both ranges must be empty: content opened in place lies before begin_, so begin_ == end_
    // alone does not show that the buffer is finished with.
    if (begin_ == end_ && plain_begin_ == plain_end_) {
        give_back(received_);
        begin_ = end_ = plain_begin_ = plain_end_ = 0;
    }
}

bool RecordReader::readable() const {
    const BodySize front = front_record();
    return ended() || plain_begin_ < plain_end_ || front.size > 0 || front.refusal;
}

RecordReader::Read RecordReader::read(std::span<std::uint8_t> into) {
    Read read;
    while (!ended() && read.size == 0) {
        if (plain_begin_ < plain_end_) {
            read.size = take_plain(into);
            // Leaves even when nothing was copied, so an empty `into` cannot keep the loop
            // running.
            break;
        }
        if (!open_front(into, read)) break;
    }
    release();
    return read;
}

BodySize RecordReader::front_record() const {
    if (end_ - begin_ < HEADER_SIZE) return {};
    const BodySize body = body_size_of(ByteView(received_).subspan(begin_, HEADER_SIZE));
    // A bad header is reported as soon as its five bytes are in, without waiting for a body.
    if (body.refusal || end_ - begin_ >= HEADER_SIZE + body.size) return body;
    return {};
}

bool RecordReader::open_front(std::span<std::uint8_t> into, Read& read) {
    const BodySize body = front_record();
    if (body.refusal) {
        refusal_ = body.refusal;
        // True means only that the front was dealt with; the loop in read() then stops because
        // ended() holds.
        return true;
    }
    if (body.size == 0) return false;
    const ByteView header = ByteView(received_).subspan(begin_, HEADER_SIZE);
    std::uint8_t* sealed = received_.data() + begin_ + HEADER_SIZE;
    // Straight into `into` when the content fits, else in place.
    const bool straight = into.size() >= body.size - TAG_SIZE;
    std::uint8_t* content = straight ? into.data() : sealed;
    const auto opened = protection_.open(header, ByteView(sealed, body.size), content);
    // Moves past the record whether or not it opened. Content left in place is now behind begin_
    // and reachable only through the plain range.
    begin_ += HEADER_SIZE + body.size;
    if (opened)
        take_record(*opened, content, straight, read);
    else
        refusal_ = SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC;
    return true;
}

void RecordReader::take_record(const RecordProtection::Opened& opened, std::uint8_t* content,
                               bool straight, Read& read) {
    if (opened.size > MAX_CONTENT) {
        refusal_ = SSL_R_DATA_LENGTH_TOO_LONG;
    } else if (!within_records_without_data(opened)) {
        refusal_ = SSL_R_RECORD_TOO_SMALL;
    } else if (opened.type == ContentType::application_data && handshake_.empty()) {
        if (straight) {
            read.size = opened.size;
        } else {
            plain_begin_ = static_cast<std::size_t>(content - received_.data());
            plain_end_ = plain_begin_ + opened.size;
        }
    } else {
        // Application data also comes here while a handshake message is incomplete, and is then
        // refused as unexpected.
        take_control(opened.type, ByteView(content, opened.size), read);
    }
}

std::size_t RecordReader::take_plain(std::span<std::uint8_t> into) {
    const std::size_t n = std::min(into.size(), plain_end_ - plain_begin_);
    std::copy_n(received_.begin() + static_cast<std::ptrdiff_t>(plain_begin_), n, into.begin());
    plain_begin_ += n;
    return n;
}

bool RecordReader::within_records_without_data(const RecordProtection::Opened& opened) {
    const bool data = opened.type == ContentType::application_data && opened.size > 0;
    records_without_data_ = data ? 0 : records_without_data_ + 1;
    // 32 such records in a row pass and the 33rd is refused; one record with data starts the count
    // again.
    return records_without_data_ <= MAX_RECORDS_WITHOUT_DATA;
}

void RecordReader::take_control(std::uint8_t type, ByteView content, Read& read) {
    // A handshake message split over records has nothing else between its parts.
    if (type == ContentType::handshake && !content.empty())
        take_handshake(content, read);
    else if (type == ContentType::alert && handshake_.empty())
        take_alert(content);
    else
        refusal_ = SSL_R_UNEXPECTED_MESSAGE;
}

// An alert is a level byte and a description byte. The level is not looked at, so any description
// but close_notify ends reading as a refusal: 40 becomes SSL_AD_REASON_OFFSET + 40.
void RecordReader::take_alert(ByteView content) {
    if (content.size() != 2)
        refusal_ = SSL_R_BAD_LENGTH;
    else if (content[1] == CLOSE_NOTIFY)
        closed_ = true;
    else
        refusal_ = SSL_AD_REASON_OFFSET + content[1];
}

// Gathers messages across records. If 200 bytes of a 300-byte message arrive, they stay in
// handshake_ until a later record brings the other 100. `left` points into handshake_, which
// therefore must not change inside the loop.
void RecordReader::take_handshake(ByteView content, Read& read) {
    handshake_.insert(handshake_.end(), content.begin(), content.end());
    ByteView left(handshake_);
    while (left.size() >= MESSAGE_HEADER_SIZE && !ended()) {
        const std::size_t size = MESSAGE_HEADER_SIZE + message_body_size(left);
        // Judged from the header alone, so an oversized message is refused before its body is
        // collected.
        if (size > MESSAGE_HEADER_SIZE + MAX_HANDSHAKE_MESSAGE) {
            refusal_ = SSL_R_EXCESSIVE_MESSAGE_SIZE;
            break;
        }
        if (left.size() < size) break;
        take_message(left.first(size), left.size() == size, read);
        left = left.subspan(size);
    }
    // Drops what was consumed and keeps the unfinished tail: with 250 bytes held and 50 left, the
    // first 200 go.
    handshake_.erase(handshake_.begin(),
                     handshake_.end() - static_cast<std::ptrdiff_t>(left.size()));
    // The swap frees the memory, which clear() would keep for the rest of the connection.
    if (handshake_.empty()) Bytes().swap(handshake_);
}

void RecordReader::take_message(ByteView message, bool last, Read& read) {
    const std::uint8_t type = message[0];
    const ByteView body = message.subspan(MESSAGE_HEADER_SIZE);
    if (type == NEW_SESSION_TICKET) return;
    if (type != KEY_UPDATE) {
        refusal_ = SSL_R_UNEXPECTED_MESSAGE;
    } else if (body.size() != 1 || body[0] > UPDATE_REQUESTED) {
        refusal_ = SSL_R_BAD_KEY_UPDATE;
    } else if (!last) {
        // Whatever follows a key update is sealed under the next key, so the update has to be the
        // last thing in its record.
        refusal_ = SSL_R_NOT_ON_RECORD_BOUNDARY;
    } else {
        // The key changes before read() opens another record, since the peer's next one already
        // uses it.
        protection_.update();
        read.update_requested = read.update_requested || body[0] == UPDATE_REQUESTED;
    }
}

}  // namespace quillmoor::tls13
