/*
 * Checks the typed host, port, DC lines and secret in that order and stops at the first problem,
 * whose message is returned in place of a record. Once all four pass, the record is built: the
 * checked values first, then the numeric rows, where unusable text falls back to the defaults
 * instead of stopping the save, then the optional controls. Labels are turned back into
 * language-independent values by comparing them with the translations in force, so form and texts
 * must be in the same language.
 */
#include "settings_form.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "i18n.hpp"
#include "text.hpp"

namespace quillmoor {
namespace {

constexpr std::string_view LINE_BREAKS = "\n\r\f\v";
constexpr std::size_t SECRET_LENGTH = 32;
// The one numeric row that keeps its fraction; the others are whole numbers.
constexpr std::string_view FRACTIONAL_ROW = "log_max_mb";

bool is_decimal_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char c) {
    return is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// inet_aton stops reading at a blank or a NUL and accepts the address before it, so the
// text must hold nothing else: "127.0.0.1 x" would otherwise be saved as the host.
bool is_ipv4_host(const std::string& host) {
    // A byte of a non-ASCII character fails this test whether char is signed (negative) or
    // unsigned (0x80 or more). An empty text passes, so refusing it is left to inet_aton.
    const bool visible_ascii =
        std::ranges::all_of(host, [](char c) { return c > ' ' && c < 0x7f; });
    in_addr address{};
    return visible_ascii && ::inet_aton(host.c_str(), &address) != 0;
}

std::optional<int> parse_port(std::string_view text) {
    // Digits are checked first because from_chars alone would read 80 from "80x" and accept a
    // minus sign. Leading zeros pass, "0080" being 80, and a number too long for int comes back as
    // an error.
    if (text.empty() || !std::ranges::all_of(text, is_decimal_digit)) return std::nullopt;
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

std::vector<std::string> dc_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
        // Without a further break find_first_of gives npos, cut here to the text's length, so that
        // the last line ends there and the next start ends the loop. "a\r\n\n b " gives "a" and
        // "b": the empty pieces between the breaks are dropped.
        const auto end = std::min(text.find_first_of(LINE_BREAKS, start), text.size());
        if (const auto line = strip(text.substr(start, end - start)); !line.empty())
            lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// Characters, not bytes, as the message says: 31 hex digits and an "é" are 32 characters
// and fail the hex check, not the length check.
std::size_t character_count(std::string_view utf8) {
    // UTF-8 continuation bytes have 10 as their top bits; leaving them out counts each character
    // once, so "é", two bytes, adds one.
    return std::ranges::count_if(utf8, [](char c) { return (c & 0xC0) != 0x80; });
}

std::optional<std::string_view> secret_problem(std::string_view secret) {
    if (character_count(secret) != SECRET_LENGTH) return "validation.bad_secret_len";
    if (!std::ranges::all_of(secret, is_hex_digit)) return "validation.bad_secret_hex";
    return std::nullopt;
}

// from_chars, unlike strtod, ignores the process locale (Qt sets it from the environment)
// and reads no hexadecimal; "inf" and "nan" it does read, hence the finiteness check.
std::optional<double> parse_decimal(std::string_view text) {
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The whole text must be used up, so "12 MB" is no number rather than 12; an empty text is an
    // error of from_chars itself.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number))
        return std::nullopt;
    return number;
}

// A whole number beyond int counts as no number: the default is safer than a clamp.
std::optional<TrayConfig> adv_value(std::string_view key, std::string_view text) {
    const auto number = parse_decimal(strip(text));
    if (!number) return std::nullopt;
    if (key == FRACTIONAL_ROW) return TrayConfig(*number);
    const double whole = std::trunc(*number);
    // Checked before the cast, which is undefined for a double outside int's range. "256.9" is
    // truncated to 256 and passes.
    if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max())
        return std::nullopt;
    return TrayConfig(static_cast<int>(whole));
}

std::vector<std::string> domain_list(const std::string& text) {
    return coerce_domain_list(std::vector<std::string>{text});
}

void add_present_fields(const InterfaceTexts& texts, const TrayConfigForm& form,
                        TrayConfig& record) {
    // Each test asks whether the control exists, not what it holds: a box left unticked still
    // writes false.
    if (form.check_updates) record["check_updates"] = *form.check_updates;
    if (form.cfproxy) record["cfproxy"] = *form.cfproxy;
    if (form.cfproxy_user_domain)
        record["cfproxy_user_domain"] = domain_list(*form.cfproxy_user_domain);
    if (form.cfproxy_worker_domain)
        record["cfproxy_worker_domain"] = domain_list(*form.cfproxy_worker_domain);
    if (form.appearance_label)
        record["appearance"] = appearance_to_cfg(texts, *form.appearance_label);
    if (form.language_label)
        record["language"] =
            std::string(locale_code(texts.language_from_label(*form.language_label)));
}

std::string appearance_label(const InterfaceTexts& texts, std::string_view value) {
    return texts.t("appearance." + std::string(value));
}

}  // namespace

std::vector<std::string> appearance_options(const InterfaceTexts& texts) {
    std::vector<std::string> labels;
    labels.reserve(APPEARANCE_KEYS.size());
    for (const auto value : APPEARANCE_KEYS) labels.push_back(appearance_label(texts, value));
    return labels;
}

std::string appearance_from_cfg(const InterfaceTexts& texts, const std::string& value) {
    const bool known = std::ranges::find(APPEARANCE_KEYS, value) != APPEARANCE_KEYS.end();
    // An unknown value must not reach the translation key, which would then name none of the three
    // labels.
    return appearance_label(texts, known ? value : "auto");
}

std::string appearance_to_cfg(const InterfaceTexts& texts, const std::string& label) {
    const auto found = std::ranges::find(APPEARANCE_KEYS, label, [&texts](std::string_view key) {
        return appearance_label(texts, key);
    });
    return std::string(found == APPEARANCE_KEYS.end() ? "auto" : *found);
}

std::variant<TrayConfig, std::string> validate_config_form(const InterfaceTexts& texts,
                                                           const TrayConfigForm& form,
                                                           const TrayConfig& defaults,
                                                           bool include_autostart) {
    const std::string host(strip(form.host));
    if (!is_ipv4_host(host)) return texts.t("validation.bad_host");
    const auto port = parse_port(strip(form.port));
    if (!port) return texts.t("validation.bad_port");
    const auto dc_ip = dc_lines(form.dc_text);
    try {
        // Called for its exception alone; the record keeps the lines as text.
        parse_dc_ip_list(dc_ip);
    } catch (const DcIpError& error) {
        return dc_validation_message(texts, error);
    }
    const std::string secret(strip(form.secret));
    if (const auto problem = secret_problem(secret)) return texts.t(*problem);

    TrayConfig record = TrayConfig::object();
    record["host"] = host;
    record["port"] = *port;
    record["secret"] = secret;
    record["dc_ip"] = dc_ip;
    record["verbose"] = form.verbose;
    if (include_autostart) record["autostart"] = form.autostart.value_or(false);
    merge_adv_from_form(form, record, defaults);
    add_present_fields(texts, form, record);
    return record;
}

std::string dc_validation_message(const InterfaceTexts& texts, const DcIpError& error) {
    // Without an entry to name, the exception's own text is shown as it stands.
    if (error.entry.empty()) return error.what();
    const auto key = error.kind == "format" ? "validation.dc_format" : "validation.dc_invalid";
    return texts.t(key, {{"entry", error.entry}});
}

void merge_adv_from_form(const TrayConfigForm& form, TrayConfig& base, const TrayConfig& defaults) {
    // `defaults` must hold the key of a row whose text is unusable, as at() throws for a missing
    // one. "abc" in the "buf_kb" row saves the default of "buf_kb".
    for (const auto& [key, text] : form.adv_rows) {
        if (auto value = adv_value(key, text))
            base[key] = std::move(*value);
        else
            base[key] = defaults.at(key);
    }
}

}  // namespace quillmoor
