/*
 * Builds a certificate authority and a server certificate in memory with OpenSSL, then writes both
 * certificates and the server's key as PEM files into a fresh temporary directory. The TLS
 * contexts are loaded from those files, so they must be made while the TestCa object is alive.
 * trusted_test_ca keeps one object per name list for the whole process and points SSL_CERT_FILE at
 * the one asked for last.
 */
#include "test_ca.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quillmoor::peers {

namespace {

// The free function is part of the type, so the smart pointers carry no extra state; unique_ptr
// skips the call for null.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* pointer) const {
        Free(pointer);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

bool is_ip_address(const std::string& name) {
    // Sixteen bytes hold an IPv6 address, the larger of the two. The parsed value is thrown away;
    // only the success of the parse counts.
    unsigned char buffer[16];
    return inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

// Builds OpenSSL's comma-separated list of typed names. Extra names "::1" and "gateway" append
// ",IP:::1,DNS:gateway". The type matters because clients match an address against IP entries, not
// DNS ones.
std::string subject_alt_names(const std::vector<std::string>& extra_names) {
    std::string names =
        "DNS:*.web.telegram.org,DNS:web.telegram.org,DNS:localhost,DNS:*.localhost,IP:127.0.0.1";
    for (const std::string& name : extra_names)
        names += (is_ip_address(name) ? ",IP:" : ",DNS:") + name;
    return names;
}

// The context lets OpenSSL derive values from the certificates: "hash" reads the subject's public
// key, and "keyid:always" reads the issuer's key identifier. Both must therefore be in place
// before the call.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "certificate extension");
    X509_add_ext(certificate, extension, -1);
    // X509_add_ext stored its own copy, so this one is still ours to free.
    X509_EXTENSION_free(extension);
}

CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, long serial) {
    CertPtr certificate(X509_new());
    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Started an hour ago so a clock a little behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    // Points into the certificate, which keeps ownership, so it is not freed here.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    return certificate;
}

// Must come last, since the signature covers the issuer name and every extension. X509_sign
// returns the signature's size, or 0 on failure.
void sign(X509* certificate, X509* issuer, EVP_PKEY* issuer_key) {
    X509_set_issuer_name(certificate, X509_get_subject_name(issuer));
    check(X509_sign(certificate, issuer_key, EVP_sha256()) > 0, "signing");
}

// Self-signed: the same certificate is passed as subject and issuer. Its key identifier has to
// exist before make_leaf, whose authority key identifier is copied from it.
CertPtr make_authority(EVP_PKEY* key) {
    CertPtr authority = make_certificate(key, "Quillmoor Test CA", 1);
    add_extension(authority.get(), authority.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(authority.get(), authority.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(authority.get(), authority.get(), NID_subject_key_identifier, "hash");
    sign(authority.get(), authority.get(), key);
    return authority;
}

// The serial differs from the authority's because both carry the same issuer name, and issuer plus
// serial must identify one certificate.
CertPtr make_leaf(EVP_PKEY* key, X509* authority, EVP_PKEY* authority_key,
                  const std::vector<std::string>& extra_names) {
    CertPtr leaf = make_certificate(key, "web.telegram.org", 2);
    add_extension(leaf.get(), authority, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(leaf.get(), authority, NID_key_usage, "critical,digitalSignature");
    add_extension(leaf.get(), authority, NID_ext_key_usage, "serverAuth");
    add_extension(leaf.get(), authority, NID_subject_key_identifier, "hash");
    add_extension(leaf.get(), authority, NID_authority_key_identifier, "keyid:always");
    add_extension(leaf.get(), authority, NID_subject_alt_name, subject_alt_names(extra_names));
    sign(leaf.get(), authority, authority_key);
    return leaf;
}

template <class Write>
void write_pem(const std::filesystem::path& path, Write write) {
    // Closing at the end of the scope flushes the data, so the file can be read once write_pem
    // returns.
    std::unique_ptr<FILE, Deleter<std::fclose>> file(std::fopen(path.c_str(), "w"));
    check(file != nullptr && write(file.get()), "writing PEM file");
}

std::filesystem::path make_private_directory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmoor-ca-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, hence the mutable buffer, and creates the
    // directory with access for its owner only, which also shields the key file.
    check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
    return pattern;
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& extra_names) : directory_(make_private_directory()) {
    // Never written to disk: once the constructor ends, nothing more can be signed by this
    // authority.
    const KeyPtr authority_key = make_key();
    const CertPtr authority = make_authority(authority_key.get());
    const KeyPtr leaf_key = make_key();
    const CertPtr leaf =
        make_leaf(leaf_key.get(), authority.get(), authority_key.get(), extra_names);

    write_pem(ca_path(), [&](FILE* file) { return PEM_write_X509(file, authority.get()) == 1; });
    write_pem(leaf_path(), [&](FILE* file) { return PEM_write_X509(file, leaf.get()) == 1; });
    write_pem(key_path(), [&](FILE* file) {
        // The null cipher leaves the key unencrypted, so server_context can load it without a
        // passphrase.
        return PEM_write_PrivateKey(file, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
               1;
    });
}

TestCa::~TestCa() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(directory_, ignored);
}

asio::ssl::context TestCa::server_context() const {
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.use_certificate_chain_file(leaf_path().string());
    context.use_private_key_file(key_path().string(), asio::ssl::context::pem);
    return context;
}

asio::ssl::context TestCa::client_context() const {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.load_verify_file(ca_path().string());
    // Without this an OpenSSL client would carry on with a certificate it could not verify.
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
}

const TestCa& trusted_test_ca(const std::vector<std::string>& extra_names) {
    // The key is the exact list, so the same names in another order make another authority. The
    // returned references stay valid until static objects are destroyed at exit.
    static std::map<std::vector<std::string>, std::unique_ptr<TestCa>> made;
    static const TestCa* trusted = nullptr;
    auto& ca = made[extra_names];
    // If construction throws, the map entry stays null and the next call tries again.
    if (!ca) ca = std::make_unique<TestCa>(extra_names);
    // Calls for lists A, B, A build two authorities but set the variable three times; repeating A
    // leaves the environment untouched.
    if (trusted != ca.get()) {
        check(::setenv("SSL_CERT_FILE", ca->ca_path().c_str(), 1) == 0, "SSL_CERT_FILE");
        trusted = ca.get();
    }
    return *ca;
}

}  // namespace quillmoor::peers
