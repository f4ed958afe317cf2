/*
 * Keeps a pool of proxy domains, with a preferred one for each DC, and renews it from a list
 * downloaded in the background. The built-in list goes in first; then a thread repeatedly
 * downloads the list, turns its text into entries, lower-cases, validates and deduplicates them,
 * and replaces the pool only if enough remain. Readers get copies taken under the balancer's
 * mutex, so a replacement never disturbs an order already handed out. Failed or poor downloads are
 * logged and leave the pool as it was.
 */
#include "balancer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <locale>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <pthread.h>

#include "config.hpp"
#include "errors.hpp"
#include "https_fetch.hpp"
#include "logging.hpp"
#include "project.hpp"
#include "utf8.hpp"

namespace quillmoor {

namespace {

// The DCs given a random first domain whenever the pool is replaced. Any other id has none until
// update_domain_for_dc() sets it.
constexpr int FIRST_DOMAIN_DCS[] = {1, 2, 3, 4, 5, 203};
constexpr std::size_t QUERY_LETTERS = 7;
constexpr std::size_t MAX_DOMAIN_LENGTH = 253;
constexpr std::size_t MAX_LABEL_LENGTH = 63;
constexpr std::string_view REFRESH_THREAD_NAME = "cfproxy-domains-refresh";
// Linux refuses a thread name longer than 15 characters.
constexpr std::size_t THREAD_NAME_LIMIT = 15;

// One engine per thread, each seeded on first use, so callers on different threads draw without a
// lock.
std::mt19937& random_engine() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

// Put together when the program loads, so that the built-in list never reads
// as domain names in the program file.
const std::string& fixed_suffix() {
    static const std::string suffix = std::string(".") + "n" + "et";
    return suffix;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// --- Text as Unicode code points, not the ASCII of text.hpp: a domain may hold any
// Unicode letter, which its validity rule, its stripping and its lower-casing must know.

// glibc has C.UTF-8 built in since 2.35; without it only ASCII letters and
// digits would count.
std::locale unicode_locale() {
    try {
        return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
        return std::locale::classic();
    }
}

// The static locale owns the facet, so the returned reference stays valid after the call.
const std::ctype<wchar_t>& unicode_ctype() {
    static const std::locale locale = unicode_locale();
    return std::use_facet<std::ctype<wchar_t>>(locale);
}

// The cast loses nothing on Linux, where wchar_t has 32 bits.
bool has_class(char32_t c, std::ctype_base::mask mask) {
    return unicode_ctype().is(mask, static_cast<wchar_t>(c));
}

// Returns a view into `text`, which must outlive it.
std::u32string_view strip_blanks(std::u32string_view text) {
    const auto is_blank = [](char32_t c) { return has_class(c, std::ctype_base::space); };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

std::u32string lower(std::u32string_view text) {
    std::u32string lowered;
    for (const char32_t c : text)
        lowered.push_back(static_cast<char32_t>(unicode_ctype().tolower(static_cast<wchar_t>(c))));
    return lowered;
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and empty text gives one empty piece. That
// is how is_valid_domain() notices doubled, leading and trailing dots.
std::vector<std::u32string_view> split(std::u32string_view text, char32_t separator) {
    std::vector<std::u32string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto end = text.find(separator, start);
        // For the last piece `end` is npos, and substr() cuts the oversized count down to what is
        // left.
        pieces.push_back(text.substr(start, end - start));
        if (end == std::u32string_view::npos) return pieces;
        start = end + 1;
    }
}

bool is_valid_label(std::u32string_view label) {
    // Lengths here count code points, not UTF-8 bytes.
    if (label.empty() || label.size() > MAX_LABEL_LENGTH) return false;
    if (label.front() == U'-' || label.back() == U'-') return false;
    return std::ranges::all_of(
        label, [](char32_t c) { return c == U'-' || has_class(c, std::ctype_base::alnum); });
}

// --- The domain-list file.

// Lines end at LF, CR LF or CR.
std::vector<std::u32string_view> split_lines(std::u32string_view text) {
    std::vector<std::u32string_view> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != U'\r' && text[at] != U'\n') continue;
        lines.push_back(text.substr(start, at - start));
        // Steps over the LF of a CR LF pair, which would otherwise add an empty line. In "a\r\nb"
        // the CR at 1 moves `at` to 2 and `start` to 3, giving "a" and "b".
        if (text[at] == U'\r' && at + 1 < text.size() && text[at + 1] == U'\n') ++at;
        start = at + 1;
    }
    // Text after the last line end still counts as a line; a file that ends with a line end gets
    // no empty one added.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

std::vector<std::string> parse_domain_list(std::string_view body) {
    const std::u32string text = decode_utf8(body);
    std::vector<std::string> entries;
    for (const std::u32string_view line : split_lines(text)) {
        const std::u32string_view entry = strip_blanks(line);
        if (line.starts_with(U'#') || entry.empty()) continue;
        // The blanks must be gone before dd(), which recognises a scrambled entry by its exact
        // ending.
        entries.push_back(dd(encode_utf8(entry)));
    }
    return entries;
}

namespace {

std::string random_letters(std::size_t count) {
    constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
    std::string drawn;
    for (std::size_t i = 0; i < count; ++i) drawn.push_back(letters[pick(random_engine())]);
    return drawn;
}

std::vector<std::string> unscramble_all(std::initializer_list<const char*> entries) {
    std::vector<std::string> domains;
    for (const char* entry : entries) domains.push_back(dd(entry));
    return domains;
}

void name_this_thread() {
    // Cut to 15 characters the name reads "cfproxy-domains"; pthread_setname_np() refuses a longer
    // one and would leave the thread's name unchanged.
    const std::string name(REFRESH_THREAD_NAME.substr(0, THREAD_NAME_LIMIT));
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

const std::string CFPROXY_DOMAINS_URL = "https://raw.githubusercontent.com/" +
                                        std::string(PROJECT_OWNER) + "/" +
                                        std::string(PROJECT_REPO) + "/main/cfproxy-domains.txt";

const std::vector<std::string> CFPROXY_DEFAULT_DOMAINS = unscramble_all({
    "hzochsl.com",     "mctyowpnzgp.com", "mybfoxzkdr.com", "lcvuizap.com",      "numnazdjh.com",
    "onwfarpqc.com",   "qvoxryvvyg.com",  "rkbbygwobo.com", "qdgabmil.com",      "ufytapcwlyp.com",
    "vpdecpwqzco.com", "ujalqpjcn.com",   "uwaajmks.com",   "zadftiuow-tgn.com", "xjtnwbqjf.com",
    "ynkkunadw.com",   "aekbbipyvn.com",  "axxtqjenw.com",  "aitbuwwz.com",      "estdewp2ozhy.com",
});

void Balancer::update_domains_list(const std::vector<std::string>& domains_list) {
    std::map<int, std::string> first_domains;
    // An empty list would make size() - 1 wrap round to a huge bound. It is accepted nonetheless,
    // and clears both the pool and the first domains.
    if (!domains_list.empty()) {
        std::uniform_int_distribution<std::size_t> pick(0, domains_list.size() - 1);
        for (const int dc : FIRST_DOMAIN_DCS)
            first_domains[dc] = domains_list[pick(random_engine())];
    }
    std::lock_guard lock(mutex_);
    // The same domains in another order change nothing, so first domains set through
    // update_domain_for_dc() survive a refresh that brings no news. A different list replaces them
    // all.
    if (std::ranges::is_permutation(domains_, domains_list)) return;
    domains_ = domains_list;
    dc_to_domain_ = std::move(first_domains);
}

// True when the DC's first domain changed, false when it already was `domain`. The pool is not
// consulted, so the domain need not be in it.
bool Balancer::update_domain_for_dc(int dc_id, const std::string& domain) {
    std::lock_guard lock(mutex_);
    auto [entry, added] = dc_to_domain_.try_emplace(dc_id, domain);
    if (added) return true;
    if (entry->second == domain) return false;
    entry->second = domain;
    return true;
}

// The DC's first domain, if it has one, then the rest of the pool in a new random order on each
// call. The lock covers only the copying.
std::vector<std::string> Balancer::get_domains_for_dc(int dc_id) const {
    std::vector<std::string> shuffled;
    std::optional<std::string> first;
    {
        std::lock_guard lock(mutex_);
        shuffled = domains_;
        if (const auto found = dc_to_domain_.find(dc_id); found != dc_to_domain_.end())
            first = found->second;
    }
    std::ranges::shuffle(shuffled, random_engine());
    std::vector<std::string> order;
    if (first) order.push_back(*first);
    for (std::string& domain : shuffled)
        if (domain != first) order.push_back(std::move(domain));
    return order;
}

std::vector<std::string> Balancer::domains() const {
    std::lock_guard lock(mutex_);
    return domains_;
}

// Shifts each letter back by the number of letters before the ending, then swaps the ending;
// digits, dots and hyphens are neither counted nor moved. With "abc.com" the shift is 3 and "abc"
// becomes "xyz". An entry without the ending is returned unchanged.
std::string dd(const std::string& entry) {
    constexpr std::string_view scrambled_ending = ".com";
    if (!entry.ends_with(scrambled_ending)) return entry;
    std::string body = entry.substr(0, entry.size() - scrambled_ending.size());
    const auto shift = static_cast<int>(std::ranges::count_if(body, is_ascii_letter));
    for (char& c : body) {
        if (!is_ascii_letter(c)) continue;
        const char base = c >= 'a' ? 'a' : 'A';
        // In C++ the remainder of a negative number is negative, hence the second step: 'a'
        // shifted by 3 gives -3, then 23, which is 'x'.
        c = static_cast<char>(base + ((c - base - shift) % 26 + 26) % 26);
    }
    return body + fixed_suffix();
}

bool is_valid_domain(const std::string& domain) {
    const std::u32string name = decode_utf8(domain);
    if (name.empty() || name.size() > MAX_DOMAIN_LENGTH) return false;
    const std::vector<std::u32string_view> labels = split(name, U'.');
    if (labels.size() < 2 || !std::ranges::all_of(labels, is_valid_label)) return false;
    const std::u32string_view top_level = labels.back();
    // Needing a letter in the last label turns away IPv4 addresses such as 192.168.0.10.
    return top_level.size() >= 2 && std::ranges::any_of(top_level, [](char32_t c) {
               return has_class(c, std::ctype_base::alpha);
           });
}

std::vector<std::string> normalize_domain_pool(const std::vector<std::string>& domains) {
    std::vector<std::string> kept;
    for (const std::string& domain : domains) {
        // Lower-casing comes before the search, so names differing only in case count as
        // duplicates; the first one keeps its place. The decoded temporary lives until the
        // statement ends, long enough for the view that strip_blanks() returns.
        std::string name = encode_utf8(lower(strip_blanks(decode_utf8(domain))));
        if (is_valid_domain(name) && std::ranges::find(kept, name) == kept.end())
            kept.push_back(std::move(name));
    }
    return kept;
}

std::vector<std::string> fetch_cfproxy_domain_list(const DomainSource& source,
                                                   std::stop_token stop) {
    try {
        // The random query makes the URL differ between requests, so a cache keyed by the full URL
        // does not answer with an old copy.
        const HttpResponse response =
            HttpsClient(source.pinned_hosts)
                .get(source.url + "?" + random_letters(QUERY_LETTERS),
                     {{"User-Agent", "ferrylink"}}, source.download_timeout, stop);
        response.throw_unless_success();
        return parse_domain_list(response.body);
    } catch (const std::exception& error) {
        if (!stop.stop_requested())
            engine_log().warn("Failed to fetch CF proxy domain list: {}", describe(error));
        // Failure looks the same to the caller as a list without entries: both are empty.
        return {};
    }
}

void refresh_cfproxy_domains(Balancer& balancer, const DomainSource& source, std::stop_token stop) {
    const std::vector<std::string> fetched = fetch_cfproxy_domain_list(source, stop);
    // An engine that ends is no reason to warn.
    if (stop.stop_requested()) return;
    const std::vector<std::string> valid = normalize_domain_pool(fetched);
    // Counted after validation and deduplication, so repeated or malformed entries cannot help a
    // list reach the minimum.
    if (valid.size() >= CFPROXY_MIN_VALID_DOMAINS) {
        balancer.update_domains_list(valid);
        engine_log().info("CF proxy domain pool updated from GitHub ({} domains)", valid.size());
    } else if (!fetched.empty()) {
        engine_log().warn(
            "Ignoring fetched CF proxy domains due to low-quality payload (total={}, valid={}, "
            "required>={}); keeping current domain pool",
            fetched.size(), valid.size(), CFPROXY_MIN_VALID_DOMAINS);
    } else {
        engine_log().warn(
            "CF proxy domain refresh failed or empty response; keeping current domain pool");
    }
}

namespace {

void refresh_until_stopped(std::stop_token stop, Balancer& balancer, const DomainSource& source) {
    name_this_thread();
    // The mutex guards no data; the condition variable's wait requires one.
    std::mutex mutex;
    std::condition_variable_any stopped;
    while (!stop.stop_requested()) {
        refresh_cfproxy_domains(balancer, source, stop);
        std::unique_lock lock(mutex);
        // Sleeps for one period. The predicate is always false, so a spurious wake-up does not cut
        // the sleep short, while a stop request ends it at once.
        stopped.wait_for(lock, stop, source.period, [] { return false; });
    }
}

}  // namespace

// The built-in pool is set before the thread starts, so it can never overwrite a downloaded one.
// The thread owns its copy of `source` but only refers to `balancer`, which must outlive it.
DomainRefresh::DomainRefresh(Balancer& balancer, DomainSource source) {
    balancer.update_domains_list(CFPROXY_DEFAULT_DOMAINS);
    thread_ = std::jthread(refresh_until_stopped, std::ref(balancer), std::move(source));
}

}  // namespace quillmoor
