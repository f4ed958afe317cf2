// The interface language and the message catalogs: every text shown to a
// person is looked up here by its message key. The languages on offer are the
// catalog files present in the catalog folder (<code>.json), not a list in the code.
#pragma once

#include <atomic>
#include <concepts>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmoor {

enum class LocaleEnum { russian, english };

// The fallback language wherever a value is no language or has no catalog.
inline constexpr LocaleEnum DEFAULT_LOCALE = LocaleEnum::english;

// "ru" or "en": the settings value, the catalog file's stem and the label key's suffix.
std::string_view locale_code(LocaleEnum language);

// `parse` of LocaleEnum: exactly "ru" or "en" give that language, anything else english.
LocaleEnum parse_locale(std::string_view text);

// A language given as a member or as text; text is read with parse_locale.
struct LanguageInput {
    LanguageInput(LocaleEnum language) : language(language) {}
    LanguageInput(std::string_view text) : language(parse_locale(text)) {}
    LanguageInput(const std::string& text) : language(parse_locale(text)) {}
    LanguageInput(const char* text) : language(parse_locale(text)) {}
    LocaleEnum language;
};

// The catalog folder of the running program: find_locales_dir of its own folder.
std::filesystem::path program_locales_dir();
// The first of `exe_dir` and its usual build-tree and install neighbours that holds en.json
// (`exe_dir`/ui/i18n when none does).
std::filesystem::path find_locales_dir(const std::filesystem::path& exe_dir);

// Stems of the catalog files in `locales_dir`, sorted, without "manifest"; listed anew on
// every call.
std::vector<std::string> supported_languages(const std::filesystem::path& locales_dir);
std::vector<LocaleEnum> content_locales(const std::filesystem::path& locales_dir);

// The language the process locale and the environment suggest, among the languages that
// have a catalog in `locales_dir`.
LocaleEnum detect_system_language(const std::filesystem::path& locales_dir);

// `value` when `locales_dir` holds its catalog, else the default.
LocaleEnum resolve_language(LanguageInput value, const std::filesystem::path& locales_dir);

// One named value for a message's `{name}` placeholder, in its text form.
struct MessageValue {
    MessageValue(std::string name, std::string_view text) : name(std::move(name)), text(text) {}
    MessageValue(std::string name, const std::string& text) : name(std::move(name)), text(text) {}
    MessageValue(std::string name, const char* text) : name(std::move(name)), text(text) {}
    template <std::integral Number>
    requires(!std::same_as<Number, bool>) MessageValue(std::string name, Number number)
        : name(std::move(name)), text(std::to_string(number)) {}
    MessageValue(std::string name, const std::exception& error)
        : name(std::move(name)), text(error.what()) {}

    std::string name;
    std::string text;
};

// The texts a program shows to a person: where its catalogs are, the language last asked
// for, the one in force with its catalog, and the labels of the languages on offer. The
// program makes one and hands it to every window and worker that speaks to the user.
// Readers on other threads see the old catalog or the new one, never a part: each is built
// whole and then swapped in.
class InterfaceTexts {
public:
    // Catalogs from `locales_dir`. Until set_language, every key reads as itself.
    explicit InterfaceTexts(std::filesystem::path locales_dir = program_locales_dir());
    InterfaceTexts(const InterfaceTexts&) = delete;
    InterfaceTexts& operator=(const InterfaceTexts&) = delete;

    const std::filesystem::path& locales_dir() const { return locales_dir_; }

    // Makes the resolved language's catalog the one in use and returns that language. Errors
    // of reading or parsing the catalog reach the caller; the catalog in use then stays the
    // old one.
    LocaleEnum set_language(LanguageInput value);
    LocaleEnum get_language() const { return in_force_; }
    // The language last requested through set_language, before the fallback.
    LocaleEnum get_config_language() const { return asked_; }

    // The key's text in the language in force (the key itself when the catalog lacks it),
    // with `{name}` filled and doubled braces made single. Without values, or when a
    // placeholder cannot be filled, the text comes back exactly as the catalog holds it.
    std::string t(std::string_view key, const std::vector<MessageValue>& values = {}) const;

    // (language, display label) for each language with a catalog, labels in the language
    // in force.
    std::vector<std::pair<LocaleEnum, std::string>> language_option_labels() const;
    std::string language_label_for_config(LanguageInput value) const;
    void refresh_language_option_maps();
    LocaleEnum language_from_label(std::string_view label) const;
    std::string label_from_language(LanguageInput value) const;

private:
    using Catalog = std::unordered_map<std::string, std::string>;
    struct LabelMaps {
        std::map<LocaleEnum, std::string> language_to_label;
        std::map<std::string, LocaleEnum, std::less<>> label_to_language;
    };

    const std::filesystem::path locales_dir_;
    std::atomic<LocaleEnum> asked_{DEFAULT_LOCALE};
    std::atomic<LocaleEnum> in_force_{DEFAULT_LOCALE};
    std::atomic<std::shared_ptr<const Catalog>> catalog_{std::make_shared<const Catalog>()};
    std::atomic<std::shared_ptr<const LabelMaps>> labels_{std::make_shared<const LabelMaps>()};
};

}  // namespace quillmoor
