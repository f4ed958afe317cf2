// Protection of TLS 1.3 records (RFC 8446, sections 5 and 7) for a connection
// whose handshake OpenSSL has done: the AEAD, the traffic secret and the
// sequence number of one direction.
#pragma once

#include "crypto.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_md_st EVP_MD;

namespace quillmoor::tls13 {

inline constexpr std::size_t HEADER_SIZE = 5;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t MAX_CONTENT = 16384;
// A record's body: content, its type and padding, sealed, with the tag.
inline constexpr std::size_t MAX_BODY = MAX_CONTENT + 256;

enum class ContentType : std::uint8_t { alert = 21, handshake = 22, application_data = 23 };

struct Suite {
    const EVP_CIPHER* cipher;
    const EVP_MD* digest;
    std::size_t key_size;
};

// AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305, by their two-byte code; none
// for any other.
std::optional<Suite> suite_of(std::uint16_t code);

// The body length a record header announces, or the OpenSSL reason code
// (SSL_R_...) for a header no protected TLS 1.3 record may have.
struct BodySize {
    std::size_t size = 0;
    int refusal = 0;
};
BodySize body_size_of(ByteView header);

class RecordProtection {
public:
    RecordProtection(const Suite& suite, ByteView traffic_secret);
    RecordProtection(RecordProtection&& other) noexcept;
    RecordProtection& operator=(RecordProtection&& other) noexcept;
    RecordProtection(const RecordProtection&) = delete;
    RecordProtection& operator=(const RecordProtection&) = delete;
    ~RecordProtection();

    // Moves to the next traffic secret, as a KeyUpdate asks.
    void update();

    // Writes one record holding `content` (at most MAX_CONTENT bytes) of `type`
    // into `out`, which has room for sealed_size(content.size()) bytes.
    void seal(ContentType type, ByteView content, std::uint8_t* out);
    static constexpr std::size_t sealed_size(std::size_t content) {
        return HEADER_SIZE + content + 1 + TAG_SIZE;
    }

    struct Opened {
        std::uint8_t type;
        std::size_t size;  // of the content, at the start of the output
    };
    // Opens the body that followed `header` into `out`, at least body.size() -
    // TAG_SIZE bytes long, which may be the body's own memory. Nothing when the
    // record fails authentication or holds no content type.
    std::optional<Opened> open(ByteView header, ByteView body, std::uint8_t* out);

private:
    void set_keys();
    // The per-record nonce, after which the sequence number moves on.
    std::array<std::uint8_t, 12> next_nonce();

    Suite suite_;
    EVP_CIPHER_CTX* ctx_ = nullptr;
    std::array<std::uint8_t, 48> secret_{};
    std::array<std::uint8_t, 12> iv_{};
    std::uint64_t sequence_ = 0;
};

}  // namespace quillmoor::tls13
