// The peer's side of a TLS 1.3 connection whose records we protect ourselves:
// the bytes received in, the application data out. Knows no socket: whoever
// receives writes into room() and reads what came of it.
#pragma once

#include "buffers.hpp"
#include "tls_records.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace quillmoor::tls13 {

class RecordReader {
public:
    explicit RecordReader(RecordProtection protection) : protection_(std::move(protection)) {}

    // Where the next bytes received go, once a read gave nothing: room for
    // the whole record begun, in a buffer taken when none is held.
    std::span<std::uint8_t> room();
    // `size` bytes were received into room().
    void received(std::size_t size) { end_ += size; }
    // Gives the buffer back when nothing in it is left to read.
    void release();

    struct Read {
        std::size_t size = 0;  // of the content given
        // The peer updated its key and asked for ours to follow: one answer
        // serves however many asked.
        bool update_requested = false;
    };
    // Opens the records received so far until one gives `into` content. The
    // peer's tickets are skipped and its key updates followed. Gives nothing
    // once reading has ended, or while a record is still incomplete.
    Read read(std::span<std::uint8_t> into);

    // Reading ends for good at the peer's close_notify, or at the first record
    // no peer may send: refusal() is then OpenSSL's reason (SSL_R_...) for it,
    // the reasons of alerts included.
    bool closed() const { return closed_; }
    int refusal() const { return refusal_; }
    bool ended() const { return closed_ || refusal_ != 0; }
    // Whether a read may give something, or tell the end, without more received.
    bool readable() const;

private:
    // The body size of the record at the front once it is all here (size 0
    // before), or the refusal of its header.
    BodySize front_record() const;
    // Opens the record at the front: into `into` when its content fits, else
    // in place. False while it is incomplete.
    bool open_front(std::span<std::uint8_t> into, Read& read);
    // An opened record whose content is at `content`: in the read's buffer
    // when `straight`, else in place.
    void take_record(const RecordProtection::Opened& opened, std::uint8_t* content, bool straight,
                     Read& read);
    std::size_t take_plain(std::span<std::uint8_t> into);
    // Counts the records in a row that carry no application data (tickets,
    // key updates, empty ones); false once there are more than OpenSSL takes.
    bool within_records_without_data(const RecordProtection::Opened& opened);
    void take_control(std::uint8_t type, ByteView content, Read& read);
    void take_alert(ByteView content);
    void take_handshake(ByteView content, Read& read);
    // One whole handshake message, `last` when nothing of another follows it
    // in its record.
    void take_message(ByteView message, bool last, Read& read);

    RecordProtection protection_;
    // Sealed bytes received and not yet opened, held only while some are.
    Bytes received_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // Content opened in place in `received_`, not yet read.
    std::size_t plain_begin_ = 0;
    std::size_t plain_end_ = 0;
    // Handshake messages not yet whole.
    Bytes handshake_;
    std::size_t records_without_data_ = 0;
    bool closed_ = false;
    int refusal_ = 0;
};

}  // namespace quillmoor::tls13
