// A throwaway certificate authority and one server certificate it signed,
// written as PEM files into a temporary folder that lives as long as the object.
// Processes trust it through SSL_CERT_FILE=ca_path().
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>

namespace quillmoor::peers {

class TestCa {
public:
    // The leaf certificate names *.web.telegram.org, web.telegram.org,
    // localhost, *.localhost, 127.0.0.1 and `extra_names` (host names or IP
    // addresses). OpenSSL's host check never lets a wildcard stand for a name
    // under a single label, so *.localhost only serves other TLS clients.
    explicit TestCa(const std::vector<std::string>& extra_names = {});
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path ca_path() const { return directory_ / "ca.pem"; }
    std::filesystem::path leaf_path() const { return directory_ / "leaf.pem"; }
    std::filesystem::path key_path() const { return directory_ / "leaf.key"; }

    // A TLS server context presenting the leaf certificate.
    asio::ssl::context server_context() const;
    // A TLS client context that trusts only this authority.
    asio::ssl::context client_context() const;

private:
    std::filesystem::path directory_;
};

// The authority for `extra_names`, made on the first call for that list, which every TLS
// client this process starts afterwards trusts (SSL_CERT_FILE names it). Call it before the
// threads that start clients run: the environment changes only when another list's
// authority was trusted before.
const TestCa& trusted_test_ca(const std::vector<std::string>& extra_names = {});

}  // namespace quillmoor::peers
