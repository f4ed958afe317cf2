/*
 * Chooses the interface language, loads its JSON catalog and turns message keys into texts. The
 * file names in the catalog folder decide which languages can be chosen, and codes unknown to
 * LocaleEnum are passed over. set_language resolves the request, loads the catalog, swaps it in
 * and then rebuilds the label maps from it, while t works on whichever catalog is current. The
 * label maps start empty, so label lookups give their fallbacks until the maps are first built.
 */
#include "i18n.hpp"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace quillmoor {

namespace fs = std::filesystem;

namespace {

constexpr LocaleEnum ALL_LOCALES[] = {LocaleEnum::russian, LocaleEnum::english};
constexpr std::string_view MANIFEST_STEM = "manifest";

// The comparison is exact, so "RU" gives nothing; available_language lower-cases its prefix first
// for that reason.
std::optional<LocaleEnum> locale_of_code(std::string_view code) {
    for (const LocaleEnum language : ALL_LOCALES)
        if (locale_code(language) == code) return language;
    return std::nullopt;
}

// The language whose code is `prefix` lower-cased, when it is one of `available`.
std::optional<LocaleEnum> available_language(std::string_view prefix,
                                             const std::vector<LocaleEnum>& available) {
    const auto language = locale_of_code(lower_ascii(prefix));
    if (!language || std::ranges::find(available, *language) == available.end())
        return std::nullopt;
    return language;
}

// Without the separator, find gives npos and the whole text comes back: cut at '_', "ru_RU.UTF-8"
// gives "ru" and "C" stays "C".
std::string_view before(std::string_view text, char separator) {
    return text.substr(0, text.find(separator));
}

std::string_view env(const char* name) {
    const char* value = std::getenv(name);
    // Unset and empty variables read alike. The view points into the environment itself, so it
    // must not be kept across a change to that variable.
    return value ? value : "";
}

// The locale the environment names for the process: the first set of the
// variables that decide the character handling.
std::string_view environment_default_locale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
        const std::string_view value = env(name);
        // LANGUAGE may hold a list such as "ru:en", of which the first entry, "ru", is taken.
        if (!value.empty()) return before(value, ':');
    }
    return "";
}

std::unordered_map<std::string, std::string> load_catalog(const fs::path& locales_dir,
                                                          LocaleEnum language) {
    const fs::path file = locales_dir / (std::string(locale_code(language)) + ".json");
    std::ifstream in(file, std::ios::binary);
    // Failure is thrown, not returned as an empty catalog, as are malformed JSON and values that
    // are not strings. set_language relies on this to keep the old catalog.
    if (!in) throw std::runtime_error("Cannot open message catalog " + file.string());
    return nlohmann::json::parse(in).get<std::unordered_map<std::string, std::string>>();
}

bool is_placeholder_name(std::string_view name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
    return std::ranges::all_of(
        name, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// `text` with its placeholders filled, or nothing when one cannot be.
std::optional<std::string> fill(std::string_view text, const std::vector<MessageValue>& values) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        // A brace followed by the same brace is an escape: "{{" and "}}" each put out one brace,
        // and the extra step of `at` skips the second.
        const bool doubled = at + 1 < text.size() && text[at + 1] == c;
        if (c == '}') {
            // A lone closing brace fails the whole text, so the caller falls back to the unfilled
            // message instead of a half-filled one.
            if (!doubled) return std::nullopt;
            out += c;
            ++at;
        } else if (c != '{') {
            out += c;
        } else if (doubled) {
            out += c;
            ++at;
        } else {
            // In "a {n}" the brace is at 2 and close is 4, so the name is substr(3, 1), "n".
            // Setting `at` to 4 lets the loop go on after the closing brace.
            const std::size_t close = text.find('}', at);
            if (close == std::string_view::npos) return std::nullopt;
            const std::string_view name = text.substr(at + 1, close - at - 1);
            // Positional or formatted placeholders such as "{0}" and "{n:02}" are refused here, as
            // is the empty "{}".
            if (!is_placeholder_name(name)) return std::nullopt;
            const auto value = std::ranges::find(values, name, &MessageValue::name);
            if (value == values.end()) return std::nullopt;
            out += value->text;
            at = close;
        }
    }
    return out;
}

}  // namespace

std::string_view locale_code(LocaleEnum language) {
    return language == LocaleEnum::russian ? "ru" : "en";
}

LocaleEnum parse_locale(std::string_view text) {
    return locale_of_code(text).value_or(DEFAULT_LOCALE);
}

fs::path find_locales_dir(const fs::path& exe_dir) {
    fs::path build_tree = exe_dir / "ui" / "i18n";
    const fs::path candidates[] = {exe_dir, exe_dir / "i18n", build_tree,
                                   exe_dir / ".." / "ui" / "i18n",
                                   exe_dir / ".." / "share" / "quillmoor" / "ui" / "i18n"};
    std::error_code error;
    // The order of the candidates is their priority. With the error code passed, an unreadable
    // folder counts as having no catalog instead of throwing.
    for (const fs::path& dir : candidates)
        if (fs::is_regular_file(dir / "en.json", error)) return fs::weakly_canonical(dir, error);
    return build_tree;
}

fs::path program_locales_dir() {
    std::error_code error;
    // The link names the running executable, so the result does not depend on the working
    // directory. If it cannot be read, the path is empty and the candidates become relative ones.
    return find_locales_dir(fs::read_symlink("/proc/self/exe", error).parent_path());
}

std::vector<std::string> supported_languages(const fs::path& locales_dir) {
    std::vector<std::string> stems;
    std::error_code error;
    // A folder that cannot be opened gives an end iterator, and so an empty list.
    for (const auto& entry : fs::directory_iterator(locales_dir, error)) {
        const fs::path name = entry.path().filename();
        if (name.extension() == ".json" && name.stem() != MANIFEST_STEM)
            stems.push_back(name.stem().string());
    }
    // Directory order is unspecified. Sorting keeps the offered languages in a steady order, which
    // also settles the labels.front() fallback in language_label_for_config.
    std::ranges::sort(stems);
    return stems;
}

std::vector<LocaleEnum> content_locales(const fs::path& locales_dir) {
    std::vector<LocaleEnum> languages;
    for (const std::string& code : supported_languages(locales_dir))
        if (const auto language = locale_of_code(code)) languages.push_back(*language);
    return languages;
}

LocaleEnum detect_system_language(const fs::path& locales_dir) {
    const std::vector<LocaleEnum> available = content_locales(locales_dir);
    if (available.empty()) return DEFAULT_LOCALE;

    // A null second argument only asks for the locale and changes nothing. In a process that never
    // set one the answer is "C", which matches no language, so the environment is tried next.
    const char* in_force = std::setlocale(LC_CTYPE, nullptr);
    for (const std::string_view locale :
         {std::string_view(in_force ? in_force : ""), environment_default_locale()})
        if (const auto language = available_language(before(locale, '_'), available))
            return *language;

    // The pass above cuts only at '_' and sees only the first variable that is set. This one also
    // cuts at '.', so "ru.UTF-8" becomes "ru", and it goes on past a variable that matches
    // nothing: LC_ALL=C with LANG=ru_RU.UTF-8 still gives Russian.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string_view prefix = before(before(env(name), '.'), '_');
        if (const auto language = available_language(prefix, available)) return *language;
    }
    return DEFAULT_LOCALE;
}

LocaleEnum resolve_language(LanguageInput value, const fs::path& locales_dir) {
    const auto supported = supported_languages(locales_dir);
    const bool has_catalog =
        std::ranges::find(supported, locale_code(value.language)) != supported.end();
    return has_catalog ? value.language : DEFAULT_LOCALE;
}

InterfaceTexts::InterfaceTexts(fs::path locales_dir) : locales_dir_(std::move(locales_dir)) {}

LocaleEnum InterfaceTexts::set_language(LanguageInput value) {
    const LocaleEnum language = resolve_language(value, locales_dir_);
    // Loading comes before any member is changed, so an exception leaves the requested language,
    // the one in force and the catalog as they were.
    auto catalog = std::make_shared<const Catalog>(load_catalog(locales_dir_, language));
    asked_ = value.language;
    in_force_ = language;
    catalog_.store(std::move(catalog));
    // Must follow the store: the labels are looked up through t and would otherwise be in the
    // previous language.
    refresh_language_option_maps();
    return language;
}

std::string InterfaceTexts::t(std::string_view key, const std::vector<MessageValue>& values) const {
    // This shared pointer keeps the catalog alive, and `found` valid, even if another thread swaps
    // in a new one meanwhile.
    const auto catalog = catalog_.load();
    const auto found = catalog->find(std::string(key));
    std::string text = found == catalog->end() ? std::string(key) : found->second;
    if (values.empty()) return text;
    // std::move only makes a reference here; the text is moved from only when fill returned
    // nothing.
    return fill(text, values).value_or(std::move(text));
}

std::vector<std::pair<LocaleEnum, std::string>> InterfaceTexts::language_option_labels() const {
    std::vector<std::pair<LocaleEnum, std::string>> labels;
    for (const LocaleEnum language : content_locales(locales_dir_))
        labels.emplace_back(language, t("language." + std::string(locale_code(language))));
    return labels;
}

std::string InterfaceTexts::language_label_for_config(LanguageInput value) const {
    const auto labels = language_option_labels();
    if (labels.empty()) return "en";
    const auto found =
        std::ranges::find(labels, value.language, &decltype(labels)::value_type::first);
    // A language without a catalog gets the first label in code order: with "en" and "ru" on
    // offer, the English one.
    return found == labels.end() ? labels.front().second : found->second;
}

void InterfaceTexts::refresh_language_option_maps() {
    LabelMaps maps;
    for (const auto& [language, label] : language_option_labels()) {
        maps.language_to_label[language] = label;
        // If two languages share a label, the later one in code order wins this direction.
        maps.label_to_language[label] = language;
    }
    labels_.store(std::make_shared<const LabelMaps>(std::move(maps)));
}

LocaleEnum InterfaceTexts::language_from_label(std::string_view label) const {
    const auto maps = labels_.load();
    const auto found = maps->label_to_language.find(label);
    return found == maps->label_to_language.end() ? DEFAULT_LOCALE : found->second;
}

std::string InterfaceTexts::label_from_language(LanguageInput value) const {
    const auto maps = labels_.load();
    // Tries the language itself, then the default; with empty maps both miss and the plain code is
    // returned.
    for (const LocaleEnum language : {value.language, DEFAULT_LOCALE})
        if (const auto found = maps->language_to_label.find(language);
            found != maps->language_to_label.end())
            return found->second;
    return "en";
}

}  // namespace quillmoor
