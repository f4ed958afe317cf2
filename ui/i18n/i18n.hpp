// The interface language and the message catalogs: every text shown to a
// person is looked up here by its message key. The languages on offer are the
// catalog files present in the catalog folder (<code>.json), not a list in the code.
#pragma once

#include <concepts>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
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

// The catalog folder: the one set for tests, else find_locales_dir of the program's own folder.
std::filesystem::path locales_dir();
// The first of `exe_dir` and its usual build-tree and install neighbours that holds en.json
// (`exe_dir`/ui/i18n when none does).
std::filesystem::path find_locales_dir(const std::filesystem::path& exe_dir);
// Fixes the catalog folder (tests); nothing returns to discovery.
void set_locales_dir(std::filesystem::path dir);

// Stems of the catalog files, sorted, without "manifest"; listed anew on every call.
std::vector<std::string> supported_languages();
std::vector<LocaleEnum> content_locales();

// The language the process locale and the environment suggest, among content_locales().
LocaleEnum detect_system_language();

LocaleEnum resolve_language(LanguageInput value);
// Makes the resolved language's catalog the one in use and returns that language. Errors of
// reading or parsing the catalog reach the caller; the catalog in use then stays the old one.
LocaleEnum set_language(LanguageInput value);
LocaleEnum get_language();
// The language last requested through set_language, before the fallback.
LocaleEnum get_config_language();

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

// The key's text in the language in force (the key itself when the catalog lacks it), with
// `{name}` filled and doubled braces made single. Without values, or when a placeholder
// cannot be filled, the text comes back exactly as the catalog holds it.
std::string t(std::string_view key, const std::vector<MessageValue>& values = {});

// (language, display label) for each of content_locales(), labels in the language in force.
std::vector<std::pair<LocaleEnum, std::string>> language_option_labels();
std::string language_label_for_config(LanguageInput value);
void refresh_language_option_maps();
LocaleEnum language_from_label(std::string_view label);
std::string label_from_language(LanguageInput value);

}  // namespace quillmoor
