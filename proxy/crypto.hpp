// AES in counter mode over libcrypto's EVP interface, SHA-256, HMAC-SHA256
// and strong random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace quillmoor {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Key holder: 16, 24 or 32 bytes, copied.
class AES {
public:
    explicit AES(ByteView key);
    ByteView key() const { return {key_.data(), size_}; }

private:
    std::array<std::uint8_t, 32> key_{};
    std::size_t size_ = 0;
};

// Mode holder: the 16-byte initial counter block, copied.
class CTR {
public:
    explicit CTR(ByteView iv);
    ByteView iv() const { return iv_; }

private:
    std::array<std::uint8_t, 16> iv_{};
};

// One AES-CTR key stream. Owns a single cipher context for its whole life, so
// moving through a session's traffic never repeats the key set-up.
class CtrStream {
public:
    CtrStream(const AES& key, const CTR& counter);
    CtrStream(CtrStream&& other) noexcept;
    CtrStream& operator=(CtrStream&& other) noexcept;
    CtrStream(const CtrStream&) = delete;
    CtrStream& operator=(const CtrStream&) = delete;
    ~CtrStream();

    // Transforms `data` in place and moves the stream forward by its length.
    void apply(std::span<std::uint8_t> data);
    // Transforms `in` into `out` (same length; they may be the same memory).
    void apply(ByteView in, std::span<std::uint8_t> out);
    Bytes update(ByteView data);

private:
    EVP_CIPHER_CTX* ctx_ = nullptr;
};

Sha256Digest sha256(ByteView a, ByteView b = {});
Sha256Digest hmac_sha256(ByteView key, ByteView data);
// Compares in time that does not depend on where the inputs differ.
bool constant_time_equal(ByteView a, ByteView b);
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

std::string to_hex(ByteView data);
// Accepts upper- and lower-case digits; throws std::invalid_argument otherwise.
Bytes from_hex(std::string_view hex);

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace quillmoor
