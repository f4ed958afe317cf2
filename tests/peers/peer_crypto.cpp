/*
 * Wraps libcrypto calls so that failures in ciphers, digests, HMAC and random bytes surface as
 * exceptions and results come back as owned buffers. AesCtr holds a cipher context whose position
 * moves with the data, so both ends must process the same number of bytes in the same order; the
 * other functions keep no state between calls.
 */
#include "peer_crypto.hpp"

#include <stdexcept>

#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace quillmoor::peers {

AesCtr::AesCtr(ByteView key, ByteView counter_block) : context_(EVP_CIPHER_CTX_new()) {
    if (key.size() != 32 || counter_block.size() != 16)
        throw std::invalid_argument("AES-256-CTR needs a 32-byte key and a 16-byte counter block");
    // CTR only XORs data with the key stream, so this encrypting context also decrypts.
    if (!context_ || EVP_EncryptInit_ex(context_.get(), EVP_aes_256_ctr(), nullptr, key.data(),
                                        counter_block.data()) != 1)
        throw std::runtime_error("cannot set up AES-256-CTR");
}

Bytes AesCtr::apply(ByteView data) {
    Bytes out(data.begin(), data.end());
    apply_in_place(out);
    return out;
}

void AesCtr::apply_in_place(std::span<std::uint8_t> data) {
    // An empty span leaves the stream position where it was.
    if (data.empty()) return;
    int written = 0;
    if (EVP_EncryptUpdate(context_.get(), data.data(), &written, data.data(),
                          static_cast<int>(data.size())) != 1)
        throw std::runtime_error("AES-256-CTR update failed");
}

namespace {

Bytes digest(const EVP_MD* algorithm, ByteView data) {
    // Sized by the algorithm: 32 bytes for SHA-256, 20 for SHA-1.
    Bytes out(EVP_MD_get_size(algorithm));
    if (EVP_Digest(data.data(), data.size(), out.data(), nullptr, algorithm, nullptr) != 1)
        throw std::runtime_error("digest failed");
    return out;
}

}  // namespace

Bytes sha256(ByteView data) {
    return digest(EVP_sha256(), data);
}

Bytes sha1(ByteView data) {
    return digest(EVP_sha1(), data);
}

Bytes hmac_sha256(ByteView key, ByteView data) {
    Bytes out(32);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              out.data(), &length))
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return out;
}

std::string base64(ByteView data) {
    // Four characters for each started group of three bytes: 20 bytes give 4 * (22 / 3) = 28.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                    static_cast<int>(data.size()));
    return out;
}

Bytes concat(ByteView first, ByteView second) {
    Bytes out(first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

Bytes to_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace quillmoor::peers
