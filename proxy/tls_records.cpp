/*
 * Turns a traffic secret into a key and IV, then seals or opens records in one direction under
 * nonces made from that IV and a running sequence number. Sealing and opening both advance the
 * number, so records must pass through an object in the order they travel. A key update replaces
 * the secret, key and IV and restarts the count. Content scattered over several ranges is fed to
 * the cipher piece by piece, and sealed records collect in one buffer until the socket has sent
 * them.
 */
#include "tls_records.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace quillmoor::tls13 {

namespace {

// Fetched once: an implicit fetch on every connection costs a lookup under a lock.
const EVP_CIPHER* fetched_cipher(const char* name) {
    // The reference is kept for good: every Suite copies the bare pointer without counting it.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher) throw std::runtime_error(std::string("cannot fetch ") + name);
    return cipher;
}

const EVP_MD* fetched_digest(const char* name) {
    EVP_MD* digest = EVP_MD_fetch(nullptr, name, nullptr);
    if (!digest) throw std::runtime_error(std::string("cannot fetch ") + name);
    return digest;
}

// HKDF-Expand-Label(secret, label, "", out.size()) of section 7.1.
void expand_label(const EVP_MD* digest, ByteView secret, std::string_view label,
                  std::span<std::uint8_t> out) {
    constexpr std::string_view PREFIX = "tls13 ";
    // Output length in two bytes, then label and context, each after a one-byte length. For "key"
    // and 16 bytes out: 00 10, 09, "tls13 key", 00, which is 13 bytes.
    Bytes info;
    info.reserve(4 + PREFIX.size() + label.size());
    info.push_back(static_cast<std::uint8_t>(out.size() >> 8));
    info.push_back(static_cast<std::uint8_t>(out.size()));
    info.push_back(static_cast<std::uint8_t>(PREFIX.size() + label.size()));
    info.insert(info.end(), PREFIX.begin(), PREFIX.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);  // no context

    static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kdf = hkdf ? EVP_KDF_CTX_new(hkdf) : nullptr;
    if (!kdf) throw std::runtime_error("cannot make an HKDF context");
    // Expand only, since the traffic secret already is a pseudorandom key; an extract step would
    // give keys the peer does not have. The parameter holds this variable's address, so it must
    // live until the derivation.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(digest)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    const int derived = EVP_KDF_derive(kdf, out.data(), out.size(), params);
    // Freed before the result is looked at, so that the throw leaks nothing.
    EVP_KDF_CTX_free(kdf);
    if (derived != 1) throw std::runtime_error("HKDF-Expand-Label failed");
}

}  // namespace

std::optional<Suite> suite_of(std::uint16_t code) {
    // All three are fetched on the first call, whatever the code. If a fetch throws, its static
    // stays unset and the next call tries again.
    static const Suite aes128{fetched_cipher("AES-128-GCM"), fetched_digest("SHA256"), 16};
    static const Suite aes256{fetched_cipher("AES-256-GCM"), fetched_digest("SHA384"), 32};
    static const Suite chacha{fetched_cipher("ChaCha20-Poly1305"), fetched_digest("SHA256"), 32};
    switch (code) {
        case 0x1301:
            return aes128;
        case 0x1302:
            return aes256;
        case 0x1303:
            return chacha;
        default:
            return std::nullopt;
    }
}

BodySize body_size_of(ByteView header) {
    // The caller must pass all five header bytes.
    if (header[0] != ContentType::application_data) return {0, SSL_R_UNEXPECTED_RECORD};
    if (header[1] != LEGACY_VERSION[0] || header[2] != LEGACY_VERSION[1])
        return {0, SSL_R_WRONG_VERSION_NUMBER};
    const std::size_t size = static_cast<std::size_t>(header[3]) << 8 | header[4];
    if (size > MAX_BODY) return {0, SSL_R_ENCRYPTED_LENGTH_TOO_LONG};
    // Even an empty record seals its type byte, so 17 is the smallest body. This also keeps the
    // subtraction of the tag in open() from wrapping.
    if (size <= TAG_SIZE) return {0, SSL_R_BAD_LENGTH};
    return {size, 0};
}

TrafficKeys traffic_keys(const Suite& suite, ByteView traffic_secret) {
    TrafficKeys keys;
    // The length is part of what is hashed, so exactly key_size bytes are asked for; with a
    // 16-byte key the other 16 stay zero.
    expand_label(suite.digest, traffic_secret, "key", std::span(keys.key).first(suite.key_size));
    expand_label(suite.digest, traffic_secret, "iv", keys.iv);
    return keys;
}

RecordProtection::RecordProtection(const Suite& suite, ByteView traffic_secret,
                                   std::uint64_t records_per_key)
    : suite_(suite), ctx_(EVP_CIPHER_CTX_new()), records_per_key_(records_per_key) {
    if (!ctx_) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    // One digest output: 32 bytes for SHA-256, 48 for SHA-384. The second test guards the copy
    // into the fixed array.
    if (traffic_secret.size() != static_cast<std::size_t>(EVP_MD_get_size(suite.digest)) ||
        traffic_secret.size() > secret_.size()) {
        // No destructor runs for an object whose constructor throws.
        EVP_CIPHER_CTX_free(std::exchange(ctx_, nullptr));
        throw std::invalid_argument("traffic secret of the wrong size");
    }
    std::copy(traffic_secret.begin(), traffic_secret.end(), secret_.begin());
    set_keys();
}

RecordProtection::RecordProtection(RecordProtection&& other) noexcept
    : suite_(other.suite_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      secret_(other.secret_),
      iv_(other.iv_),
      records_per_key_(other.records_per_key_),
      sequence_(other.sequence_) {
    // The moved-from object has no context and no secret left: it may be destroyed or assigned to,
    // but must not seal or open.
    OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
}

RecordProtection& RecordProtection::operator=(RecordProtection&& other) noexcept {
    // Moving onto itself would free the context and wipe the secret still in use.
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_);
        suite_ = other.suite_;
        ctx_ = std::exchange(other.ctx_, nullptr);
        secret_ = other.secret_;
        iv_ = other.iv_;
        records_per_key_ = other.records_per_key_;
        sequence_ = other.sequence_;
        OPENSSL_cleanse(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

RecordProtection::~RecordProtection() {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(secret_.data(), secret_.size());
}

void RecordProtection::set_keys() {
    // The array fits the longest secret; its unused tail must stay out of the derivation.
    const auto secret =
        ByteView(secret_).first(static_cast<std::size_t>(EVP_MD_get_size(suite_.digest)));
    TrafficKeys keys = traffic_keys(suite_, secret);
    iv_ = keys.iv;
    // The -1 leaves the direction alone, and no IV is given: seal() and open() set both for each
    // record.
    const int done = EVP_CipherInit_ex2(ctx_, suite_.cipher, keys.key.data(), nullptr, -1, nullptr);
    OPENSSL_cleanse(keys.key.data(), keys.key.size());
    if (done != 1) throw std::runtime_error("cannot set the record key");
    // Only right together with a new key, as the old one would see its nonces again.
    sequence_ = 0;
}

// A sender seals its KeyUpdate first, since that record still goes out under the old key.
void RecordProtection::update() {
    const auto size = static_cast<std::size_t>(EVP_MD_get_size(suite_.digest));
    std::array<std::uint8_t, 48> next{};
    expand_label(suite_.digest, ByteView(secret_).first(size), "traffic upd",
                 std::span(next).first(size));
    secret_ = next;
    OPENSSL_cleanse(next.data(), next.size());
    set_keys();
}

std::array<std::uint8_t, 12> RecordProtection::next_nonce() {
    std::array<std::uint8_t, 12> nonce = iv_;
    // XORs the number, big-endian, into the last eight bytes. For record 258 (0x0102), byte 11 is
    // XORed with 02 and byte 10 with 01.
    for (int i = 0; i < 8; ++i)
        nonce[static_cast<std::size_t>(11 - i)] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
    // A record that fails later has still used up its number, so no nonce serves twice under one
    // key.
    ++sequence_;
    return nonce;
}

// Keeps only views: the array of ranges and their bytes must outlive this object.
GatheredBytes::GatheredBytes(std::span<const ByteView> parts) : parts_(parts) {
    for (const ByteView part : parts) left_ += part.size();
}

ByteView GatheredBytes::take(std::size_t limit) {
    // Steps over empty ranges as well as finished ones. Ranges of 3, 0 and 5 bytes, taken at most
    // 4 at a time, give 3, 4 and 1.
    while (!parts_.empty() && offset_ == parts_.front().size()) {
        parts_ = parts_.subspan(1);
        offset_ = 0;
    }
    if (parts_.empty()) return {};
    const ByteView piece =
        parts_.front().subspan(offset_, std::min(limit, parts_.front().size() - offset_));
    offset_ += piece.size();
    left_ -= piece.size();
    return piece;
}

bool RecordProtection::seal(ContentType type, ByteView content, std::uint8_t* out) {
    const ByteView parts[] = {content};
    GatheredBytes gathered(parts);
    return seal(type, gathered, content.size(), out);
}

bool RecordProtection::seal(ContentType type, GatheredBytes& content, std::size_t size,
                            std::uint8_t* out) {
    // Refused before a nonce or any content is taken. With 17 bytes for type and tag, the largest
    // content that fits is MAX_CONTENT + 239.
    if (sealed_size(size) > HEADER_SIZE + MAX_BODY || size > content.left() || records_left() == 0)
        return false;
    const std::size_t body = size + 1 + TAG_SIZE;
    const std::uint8_t header[HEADER_SIZE] = {
        ContentType::application_data, LEGACY_VERSION[0], LEGACY_VERSION[1],
        static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
    const auto nonce = next_nonce();
    const std::uint8_t inner_type = static_cast<std::uint8_t>(type);
    int n = 0;
    std::uint8_t* sealed = out + HEADER_SIZE;
    // Passing no cipher or key keeps those already set. The null output makes the header
    // additional authenticated data, so a changed header fails in open().
    bool done = EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) == 1 &&
                EVP_EncryptUpdate(ctx_, nullptr, &n, header, HEADER_SIZE) == 1;
    // Enough content is left, as checked above, so each piece has at least one byte and the loop
    // ends.
    for (std::size_t due = size; done && due > 0;) {
        const ByteView piece = content.take(due);
        done =
            EVP_EncryptUpdate(ctx_, sealed, &n, piece.data(), static_cast<int>(piece.size())) == 1;
        sealed += n;
        due -= piece.size();
    }
    done = done && EVP_EncryptUpdate(ctx_, sealed, &n, &inner_type, 1) == 1;
    sealed += n;
    done = done && EVP_EncryptFinal_ex(ctx_, sealed, &n) == 1;
    sealed += n;
    // The tag exists only once the encryption is final.
    done = done && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, sealed) == 1;
    if (!done) return false;
    // Written last, so a failure leaves no header in `out`.
    std::copy_n(header, HEADER_SIZE, out);
    return true;
}

std::optional<RecordProtection::Opened> RecordProtection::open(ByteView header, ByteView body,
                                                               std::uint8_t* out) {
    if (records_left() == 0) return std::nullopt;
    const std::size_t sealed = body.size() - TAG_SIZE;
    const auto nonce = next_nonce();
    std::uint8_t tag[TAG_SIZE];
    std::copy_n(body.data() + sealed, TAG_SIZE, tag);
    int n = 0;
    int last = 0;
    // Plaintext reaches `out` before the tag is checked, so after a failure its bytes must not be
    // used.
    if (EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx_, nullptr, &n, header.data(), static_cast<int>(header.size())) != 1 ||
        EVP_DecryptUpdate(ctx_, out, &n, body.data(), static_cast<int>(sealed)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, TAG_SIZE, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx_, out + n, &last) != 1)
        return std::nullopt;
    // The content type is the last byte that is not padding.
    std::size_t end = sealed;
    while (end > 0 && out[end - 1] == 0) --end;
    if (end == 0) return std::nullopt;
    // Opened bytes 68 69 17 00 00 give end = 3: type 0x17 and 2 bytes of content.
    return Opened{out[end - 1], end - 1};
}

// Growing may move the buffer, so the pointer returned, like a view from unsent(), holds only
// until the next append or clear().
std::uint8_t* OutgoingRecords::append(std::size_t size) {
    const std::size_t end = size_ + size;
    if (bytes_.capacity() == 0)
        bytes_ = take_buffer_of(end);
    else if (bytes_.size() < end)
        bytes_.resize(end);
    std::uint8_t* at = bytes_.data() + size_;
    size_ = end;
    return at;
}

bool OutgoingRecords::seal(RecordProtection& writer, ContentType type, ByteView content) {
    const ByteView parts[] = {content};
    GatheredBytes gathered(parts);
    return seal(writer, type, gathered, content.size());
}

bool OutgoingRecords::seal(RecordProtection& writer, ContentType type, GatheredBytes& content,
                           std::size_t size) {
    const std::size_t sealed = RecordProtection::sealed_size(size);
    if (writer.seal(type, content, size, append(sealed))) return true;
    // The failed record was the last one appended, so shrinking by its size drops just that one
    // and keeps those before it.
    size_ -= sealed;
    return false;
}

void OutgoingRecords::clear() {
    // Both marks go together, because unsent() takes their difference.
    size_ = sent_ = 0;
    give_back(bytes_);
}

}  // namespace quillmoor::tls13
