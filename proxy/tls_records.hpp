// Protection of TLS 1.3 records (RFC 8446, sections 5 and 7) for a connection
// whose handshake OpenSSL has done: the AEAD, the traffic secret and the
// sequence number of one direction.
#pragma once

#include "buffers.hpp"
#include "crypto.hpp"
#include "tls_record_format.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_md_st EVP_MD;

namespace quillmoor::tls13 {

inline constexpr std::size_t TAG_SIZE = 16;
// A record's body: content, its type and padding, sealed, with the tag.
inline constexpr std::size_t MAX_BODY = MAX_CONTENT + 256;

struct Suite {
    const EVP_CIPHER* cipher;
    const EVP_MD* digest;
    std::size_t key_size;
};

// AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305, by their two-byte code; none
// for any other.
std::optional<Suite> suite_of(std::uint16_t code);

// One direction's key and IV, derived from its traffic secret (section 7.3).
struct TrafficKeys {
    std::array<std::uint8_t, 32> key{};  // the suite's key_size bytes of it
    std::array<std::uint8_t, 12> iv{};
};
TrafficKeys traffic_keys(const Suite& suite, ByteView traffic_secret);

// The most records one key may protect when nothing tighter is asked: the
// sequence number must not wrap (section 5.3).
inline constexpr std::uint64_t MAX_RECORDS_PER_KEY = std::numeric_limits<std::uint64_t>::max();

// The body length a record header announces, or the OpenSSL reason code
// (SSL_R_...) for a header no protected TLS 1.3 record may have.
struct BodySize {
    std::size_t size = 0;
    int refusal = 0;
};
BodySize body_size_of(ByteView header);

// Byte ranges read front to back as one run, a contiguous piece at a time.
class GatheredBytes {
public:
    explicit GatheredBytes(std::span<const ByteView> parts);
    // The next bytes, at most `limit` of them, from one range; empty at the end.
    ByteView take(std::size_t limit);
    std::size_t left() const { return left_; }

private:
    std::span<const ByteView> parts_;
    std::size_t offset_ = 0;  // into parts_.front()
    std::size_t left_ = 0;
};

class RecordProtection {
public:
    // Protects at most `records_per_key` records with each key; the records
    // past that fail until update().
    RecordProtection(const Suite& suite, ByteView traffic_secret,
                     std::uint64_t records_per_key = MAX_RECORDS_PER_KEY);
    RecordProtection(RecordProtection&& other) noexcept;
    RecordProtection& operator=(RecordProtection&& other) noexcept;
    RecordProtection(const RecordProtection&) = delete;
    RecordProtection& operator=(const RecordProtection&) = delete;
    ~RecordProtection();

    // Moves to the next traffic secret, as a KeyUpdate asks.
    void update();

    // How many more records the current key may protect.
    std::uint64_t records_left() const { return records_per_key_ - sequence_; }

    // Writes one record holding `content` (at most MAX_CONTENT bytes for a
    // peer to take it) of `type` into `out`, which has room for
    // sealed_size(content.size()) bytes. False, with `out` holding no record,
    // when `content` is more than any record's body holds, the key has
    // protected all it may, or the cipher fails.
    [[nodiscard]] bool seal(ContentType type, ByteView content, std::uint8_t* out);
    // The same for the next `size` bytes of `content`, which has that many left.
    [[nodiscard]] bool seal(ContentType type, GatheredBytes& content, std::size_t size,
                            std::uint8_t* out);
    static constexpr std::size_t sealed_size(std::size_t content) {
        return HEADER_SIZE + content + 1 + TAG_SIZE;
    }

    struct Opened {
        std::uint8_t type;
        std::size_t size;  // of the content, at the start of the output
    };
    // Opens the body that followed `header` into `out`, at least body.size() -
    // TAG_SIZE bytes long, which may be the body's own memory. Nothing when the
    // record fails authentication, holds no content type, or the key has
    // opened all it may.
    std::optional<Opened> open(ByteView header, ByteView body, std::uint8_t* out);

private:
    void set_keys();
    // The per-record nonce, after which the sequence number moves on.
    std::array<std::uint8_t, 12> next_nonce();

    Suite suite_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::array<std::uint8_t, 48> secret_{};
    std::array<std::uint8_t, 12> iv_{};
    std::uint64_t records_per_key_;
    std::uint64_t sequence_ = 0;
};

// Records written and not yet sent, in a buffer held only while some are.
class OutgoingRecords {
public:
    // `size` bytes more at the end, for the caller to fill.
    std::uint8_t* append(std::size_t size);
    // Seals one record of `type` holding `content` at the end. When sealing
    // fails nothing of it stays, so no byte of `content` can be sent in clear.
    [[nodiscard]] bool seal(RecordProtection& writer, ContentType type, ByteView content);
    // The same for the next `size` bytes of `content`, which has that many left.
    [[nodiscard]] bool seal(RecordProtection& writer, ContentType type, GatheredBytes& content,
                            std::size_t size);

    ByteView unsent() const { return ByteView(bytes_).subspan(sent_, size_ - sent_); }
    void mark_sent(std::size_t size) { sent_ += size; }
    // Forgets every record, sent or not, and gives the buffer back.
    void clear();

private:
    Bytes bytes_;
    std::size_t size_ = 0;  // how much of `bytes_` holds records
    std::size_t sent_ = 0;  // of those
};

}  // namespace quillmoor::tls13
