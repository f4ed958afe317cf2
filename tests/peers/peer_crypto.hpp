// Crypto primitives of the test peers, straight over OpenSSL's libcrypto.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

namespace quillmoor::peers {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One AES-256-CTR key stream; each call continues where the previous one stopped.
class AesCtr {
public:
    AesCtr(ByteView key, ByteView counter_block);

    Bytes apply(ByteView data);
    void apply_in_place(std::span<std::uint8_t> data);

private:
    struct ContextFree {
        void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
    };
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context_;
};

Bytes sha256(ByteView data);
Bytes sha1(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);
Bytes random_bytes(std::size_t count);
std::string base64(ByteView data);

Bytes concat(ByteView first, ByteView second);
Bytes to_bytes(std::string_view text);

}  // namespace quillmoor::peers
