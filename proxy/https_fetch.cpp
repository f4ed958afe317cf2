#include "https_fetch.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <curl/curl.h>

#include "text.hpp"

namespace quillmoor {

const std::map<std::string, std::string> GITHUB_IPS = {
    {"objects.githubusercontent.com", "185.199.108.133"},
    {"raw.githubusercontent.com", "185.199.108.133"},
};

HttpStatusError::HttpStatusError(long status, const std::string& reason)
    : HttpsError("HTTP Error " + std::to_string(status) + (reason.empty() ? "" : ": " + reason)),
      status(status) {}

void HttpResponse::throw_unless_success() const {
    if (status < 200 || status > 299) throw HttpStatusError(status, reason);
}

namespace {

constexpr int MAX_REDIRECTS = 10;

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* pointer) const {
        Free(pointer);
    }
};
using EasyHandle = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
using TextList = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;
using UrlHandle = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, Deleter<curl_free>>;

void initialise_curl() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK)
        throw HttpsError(std::string("libcurl set-up failed: ") + curl_easy_strerror(result));
}

// What a header line loses at either end: its line break and blanks, never \v or \f.
constexpr std::string_view HEADER_BLANKS = " \t\r\n";

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
    return std::string(CurlText(text).get());
}

// The CURLOPT_CONNECT_TO entry that sends an https `url` to its host's pinned
// address, when the host has one.
std::optional<std::string> pinned_route(const std::map<std::string, std::string>& pins,
                                        const std::string& url) {
    const UrlHandle parsed(curl_url());
    if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    const auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host || lower_ascii(*scheme) != "https") return std::nullopt;
    const auto pin = pins.find(lower_ascii(*host));
    if (pin == pins.end()) return std::nullopt;
    const std::string& address = pin->second;
    const bool ipv6 = address.find(':') != std::string::npos;
    // The empty ports match any request port and keep it for the connection.
    return *host + "::" + (ipv6 ? "[" + address + "]" : address) + ":";
}

// What one request over one connection gave, redirects not followed.
struct Exchange {
    CURLcode result = CURLE_OK;
    std::string error;
    HttpResponse response;  // status 0 while no response head has arrived
    std::string redirect_url;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

std::string reason_phrase(std::string_view status_line) {
    const auto code = status_line.find(' ');
    const auto reason = code == std::string_view::npos ? code : status_line.find(' ', code + 1);
    return reason == std::string_view::npos ? "" : std::string(status_line.substr(reason + 1));
}

// A status line starts the head afresh, so an interim 1xx answer leaves nothing behind.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* response_ptr) {
    auto& response = *static_cast<HttpResponse*>(response_ptr);
    const std::string_view line = strip({data, size * count}, HEADER_BLANKS);
    const auto colon = line.find(':');
    if (line.starts_with("HTTP/")) {
        response.headers.clear();
        response.reason = reason_phrase(line);
    } else if (colon != std::string_view::npos) {
        std::string& value =
            response.headers[lower_ascii(strip(line.substr(0, colon), HEADER_BLANKS))];
        value +=
            (value.empty() ? "" : ", ") + std::string(strip(line.substr(colon + 1), HEADER_BLANKS));
    }
    return size * count;
}

TextList header_list(const RequestHeaders& headers) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    return TextList(list);
}

// libcurl reads the roots from the bundle path built into it and ignores
// these variables, which OpenSSL and the curl tool take as the trusted roots.
void trust_roots_from_environment(CURL* curl) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* directory = std::getenv("SSL_CERT_DIR");
    if (file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    if (directory && *directory) curl_easy_setopt(curl, CURLOPT_CAPATH, directory);
}

// The limit applies to the connect (TLS included) and to each wait for data,
// never to the whole transfer.
void set_timeouts(CURL* curl, std::chrono::duration<double> timeout) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     std::max(1L, std::lround(timeout.count() * 1000)));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, std::lround(std::ceil(timeout.count()))));
}

int abort_when_stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

void abort_on_stop(CURL* curl, const std::stop_token& stop) {
    if (!stop.stop_possible()) return;
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_stopped);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
}

Exchange exchange_once(const std::string& url, const RequestHeaders& headers,
                       std::chrono::duration<double> timeout,
                       const std::optional<std::string>& route, const std::stop_token& stop) {
    const EasyHandle handle(curl_easy_init());
    if (!handle) throw HttpsError("libcurl could not make a transfer handle");
    CURL* curl = handle.get();
    const TextList request_headers = header_list(headers);
    const TextList connect_to(route ? curl_slist_append(nullptr, route->c_str()) : nullptr);
    Exchange exchange;
    char error[CURL_ERROR_SIZE] = "";

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request_headers.get());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange.response);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange.response.body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    trust_roots_from_environment(curl);
    set_timeouts(curl, timeout);
    abort_on_stop(curl, stop);

    exchange.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange.response.status);
    char* redirect_url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect_url);
    if (redirect_url) exchange.redirect_url = redirect_url;
    if (exchange.result != CURLE_OK)
        exchange.error = *error ? error : curl_easy_strerror(exchange.result);
    return exchange;
}

// One request: through the pinned address when the host has one, and once
// more the ordinary way if that fails before a response head.
Exchange open_request(const std::map<std::string, std::string>& pins, const std::string& url,
                      const RequestHeaders& headers, std::chrono::duration<double> timeout,
                      const std::stop_token& stop) {
    if (const auto route = pinned_route(pins, url)) {
        Exchange pinned = exchange_once(url, headers, timeout, route, stop);
        if (pinned.result == CURLE_OK || pinned.response.status != 0 || stop.stop_requested())
            return pinned;
    }
    return exchange_once(url, headers, timeout, std::nullopt, stop);
}

bool is_redirect(const Exchange& exchange) {
    constexpr long redirects[] = {301, 302, 303, 307, 308};
    return std::ranges::find(redirects, exchange.response.status) != std::end(redirects) &&
           !exchange.redirect_url.empty();
}

}  // namespace

HttpResponse HttpsClient::get(const std::string& url, const RequestHeaders& headers,
                              std::chrono::duration<double> timeout,
                              std::stop_token stop) const {
    initialise_curl();
    // Redirects are followed here rather than inside libcurl so that every hop
    // gets its own pinned attempt and fallback.
    std::string target = url;
    for (int redirects = 0;; ++redirects) {
        Exchange exchange = open_request(pins_, target, headers, timeout, stop);
        if (exchange.result != CURLE_OK) throw HttpsError(exchange.error);
        if (!is_redirect(exchange)) return std::move(exchange.response);
        if (redirects == MAX_REDIRECTS)
            throw HttpsError("more than " + std::to_string(MAX_REDIRECTS) + " redirects from " +
                             url);
        target = std::move(exchange.redirect_url);
    }
}

HttpsClient build_github_opener() {
    return HttpsClient(GITHUB_IPS);
}

}  // namespace quillmoor
