/*
 * Wraps libcrypto as an AES counter-mode stream, hashes, a constant-time comparison and random
 * bytes, and converts bytes to and from hex. AES and CTR only check and hold the key and the
 * counter block; CtrStream reads both once in its constructor and then owns the cipher context.
 * Each apply or update moves that context forward, so data must go through a stream in order.
 * Library failures are thrown as exceptions.
 */
#include "crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

namespace quillmoor {

AES::AES(ByteView key) : size_(key.size()) {
    // The check comes before the copy, so a longer key cannot run past the 32-byte array. size_
    // keeps the real length, which later selects the cipher.
    if (size_ != 16 && size_ != 24 && size_ != 32)
        throw std::invalid_argument("AES key must be 16/24/32 bytes");
    std::copy(key.begin(), key.end(), key_.begin());
}

CTR::CTR(ByteView iv) {
    if (iv.size() != iv_.size()) throw std::invalid_argument("CTR IV must be 16 bytes");
    std::copy(iv.begin(), iv.end(), iv_.begin());
}

namespace {

const EVP_CIPHER* ctr_cipher_for(std::size_t key_size) {
    switch (key_size) {
        case 16:
            return EVP_aes_128_ctr();
        case 24:
            return EVP_aes_192_ctr();
        // Only 32 is left here, since the AES constructor rejects other lengths.
        default:
            return EVP_aes_256_ctr();
    }
}

}  // namespace

CtrStream::CtrStream(const AES& key, const CTR& counter) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    // Encrypting and decrypting are the same XOR with the key stream in counter mode, so the
    // encrypt set-up serves both.
    if (EVP_EncryptInit_ex(ctx_, ctr_cipher_for(key.key().size()), nullptr, key.key().data(),
                           counter.iv().data()) != 1) {
        // The destructor does not run when a constructor throws, so the context must be freed
        // here.
        EVP_CIPHER_CTX_free(std::exchange(ctx_, nullptr));
        throw std::runtime_error("EVP_EncryptInit_ex failed");
    }
}

CtrStream::CtrStream(CtrStream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

CtrStream& CtrStream::operator=(CtrStream&& other) noexcept {
    // Without this test, a self-move would free the context and then keep the dangling pointer.
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

CtrStream::~CtrStream() {
    EVP_CIPHER_CTX_free(ctx_);
}

void CtrStream::apply(std::span<std::uint8_t> data) {
    apply(data, data);
}

void CtrStream::apply(ByteView in, std::span<std::uint8_t> out) {
    // Counter mode never holds bytes back, so the output is exactly as long as the input.
    while (!in.empty()) {
        // EVP takes lengths as int, so larger inputs go in pieces: 3 GiB makes three pieces of
        // 1073741823 bytes and a last one of 3.
        const int chunk = static_cast<int>(std::min<std::size_t>(in.size(), INT_MAX / 2));
        int written = 0;
        if (EVP_EncryptUpdate(ctx_, out.data(), &written, in.data(), chunk) != 1)
            throw std::runtime_error("EVP_EncryptUpdate failed");
        in = in.subspan(static_cast<std::size_t>(chunk));
        out = out.subspan(static_cast<std::size_t>(written));
    }
}

Bytes CtrStream::update(ByteView data) {
    Bytes out(data.size());
    apply(data, out);
    return out;
}

// Hashes `a` and `b` as one run with no separator, so "ab" + "c" and "a" + "bc" give the same
// digest.
Sha256Digest sha256(ByteView a, ByteView b) {
    Sha256Digest digest{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 &&
                    EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("SHA-256 failed");
    return digest;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
    Sha256Digest mac{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              mac.data(), &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return mac;
}

bool constant_time_equal(ByteView a, ByteView b) {
    // Different lengths return at once; only the contents are compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_fill(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("random source failed");
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    random_fill(out);
    return out;
}

std::string to_hex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Bytes from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex string");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) throw std::invalid_argument("non-hexadecimal digit");
        // For "7f", hi is 7 and lo is 15, which gives 7 * 16 + 15 = 127.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace quillmoor
