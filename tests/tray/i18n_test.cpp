/*
 * Checks how the interface language is chosen, how texts are looked up and filled, and that the
 * shipped catalogs are complete. Most tests write small JSON catalogs to a temporary folder, call
 * set_language to load one and then read through t or the label methods. A code can be unknown,
 * known but without a catalog, or fully available, and the tests keep these apart because the
 * language in force and the configured one may differ. The last tests read the real catalogs from
 * the source tree and compare them with the table of keys and placeholders used by the program.
 */
#include "i18n.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <stdexcept>

#include "source_texts.hpp"
#include "tray_fixture.hpp"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::SOURCE_CATALOGS;
using test::SourceTexts;
using test::TempDir;
using test::write_file;
using testing::ElementsAre;
using testing::Pair;

// Every variable the language detection reads, unset for the test and then set as given.
class LocaleEnv {
public:
    // Keep the object alive through the call under test, since the variables are held by its
    // members. Names outside the fixed list below are ignored.
    explicit LocaleEnv(const std::map<std::string, std::string>& values) {
        // Going through the whole list rather than the given values also clears what the machine
        // running the tests has set, which could otherwise decide the result.
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
            const auto value = values.find(name);
            vars_.push_back(std::make_unique<ScopedEnv>(
                name, value == values.end() ? std::nullopt : std::optional(value->second)));
        }
    }

private:
    // Held by pointer so that the vector can grow without moving or copying a ScopedEnv.
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

using Files = std::map<std::string, std::string>;

// A catalog folder of the test's own, and the texts read from it.
struct CatalogFolder {
    // The files are written after texts has been built, because members come before the
    // constructor's body. The catalogs are therefore picked up by later calls such as
    // set_language.
    explicit CatalogFolder(const Files& files) {
        for (const auto& [name, text] : files) write_file(dir / name, text);
    }

    // Declared before texts, which takes its path, and so also destroyed after it.
    TempDir dir;
    InterfaceTexts texts{dir.path()};
};

// The same two keys have different texts in each file, so a label shows which catalog it came
// from.
const Files BOTH_CATALOGS = {
    {"en.json", R"({"language.en": "English", "language.ru": "Russian"})"},
    {"ru.json", R"({"language.en": "Английский", "language.ru": "Русский"})"}};

// There is no trimming or case folding here: "RU" and " ru" both give English. Detection from the
// environment is more lenient and accepts upper case.
TEST(LocaleTest, ParseAcceptsExactCodesOnly) {
    const std::pair<std::string, LocaleEnum> cases[] = {
        {"ru", LocaleEnum::russian}, {"en", LocaleEnum::english}, {"RU", LocaleEnum::english},
        {"de", LocaleEnum::english}, {"", LocaleEnum::english},   {" ru", LocaleEnum::english}};
    for (const auto& [text, language] : cases) EXPECT_EQ(parse_locale(text), language) << text;
}

TEST(LocaleTest, CatalogFilesDecideTheLanguages) {
    // The files are listed out of order to show that the result is sorted. The manifest is JSON
    // but no catalog, and the text file has the wrong extension.
    CatalogFolder folder(Files{{"ru.json", "{}"},
                               {"en.json", "{}"},
                               {"manifest.json", "{}"},
                               {"de.json", "{}"},
                               {"notes.txt", ""}});
    EXPECT_THAT(supported_languages(folder.dir.path()), ElementsAre("de", "en", "ru"));
    // German has a catalog but no LocaleEnum value, so it is among the supported codes above and
    // missing here.
    EXPECT_THAT(content_locales(folder.dir.path()),
                ElementsAre(LocaleEnum::english, LocaleEnum::russian));
}

// The environment and the catalog files that detection sees, with the language it should settle
// on.
struct DetectionCase {
    std::string name;
    std::map<std::string, std::string> env;
    Files catalogs;
    LocaleEnum expected;
};

// A variable naming a language without a catalog does not end the search: with LC_ALL at
// de_DE.UTF-8 and LANG at ru_RU.UTF-8, German is passed over and LANG gives Russian. C, POSIX and
// an empty environment give English, and so does a Russian system without catalogs. English is the
// answer even when only ru.json exists.
TEST(LocaleTest, DetectsTheSystemLanguage) {
    const Files ru_only = {{"ru.json", "{}"}};
    const DetectionCase cases[] = {
        {"lang russian", {{"LANG", "ru_RU.UTF-8"}}, BOTH_CATALOGS, LocaleEnum::russian},
        {"lang english", {{"LANG", "en_US.UTF-8"}}, BOTH_CATALOGS, LocaleEnum::english},
        {"C everywhere", {{"LC_ALL", "C"}, {"LANG", "C"}}, BOTH_CATALOGS, LocaleEnum::english},
        {"POSIX", {{"LC_ALL", "POSIX"}, {"LANG", "POSIX"}}, BOTH_CATALOGS, LocaleEnum::english},
        {"nothing set", {}, BOTH_CATALOGS, LocaleEnum::english},
        {"LC_ALL without catalog, LANG decides",
         {{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "ru_RU.UTF-8"}},
         BOTH_CATALOGS,
         LocaleEnum::russian},
        {"LC_MESSAGES", {{"LC_MESSAGES", "ru_RU.UTF-8"}}, BOTH_CATALOGS, LocaleEnum::russian},
        {"LANGUAGE list", {{"LANGUAGE", "ru:en"}}, BOTH_CATALOGS, LocaleEnum::russian},
        {"upper-case code", {{"LANG", "RU_RU"}}, BOTH_CATALOGS, LocaleEnum::russian},
        {"only ru.json, russian", {{"LANG", "ru_RU.UTF-8"}}, ru_only, LocaleEnum::russian},
        {"only ru.json, english", {{"LANG", "en_US.UTF-8"}}, ru_only, LocaleEnum::english},
        {"no catalogs", {{"LANG", "ru_RU.UTF-8"}}, {}, LocaleEnum::english},
    };
    for (const auto& c : cases) {
        // Made inside the loop so that each row starts from cleared variables and its own folder.
        const LocaleEnv env(c.env);
        CatalogFolder folder(c.catalogs);
        EXPECT_EQ(detect_system_language(folder.dir.path()), c.expected) << c.name;
    }
}

TEST(LocaleTest, EnglishWithoutItsCatalogCannotBeSet) {
    CatalogFolder folder(Files{{"ru.json", R"({"tray.exit": "Выход"})"}});
    EXPECT_EQ(folder.texts.set_language("ru"), LocaleEnum::russian);
    // English is the last fallback, so nothing is left to try when its catalog is missing. The
    // failed call must leave the loaded Russian texts and the language as they were.
    EXPECT_THROW(folder.texts.set_language("en"), std::exception);
    EXPECT_EQ(folder.texts.t("tray.exit"), "Выход");
    EXPECT_EQ(folder.texts.get_language(), LocaleEnum::russian);
}

TEST(LocaleTest, UnknownValuesFallBackToEnglish) {
    CatalogFolder folder(BOTH_CATALOGS);
    for (const char* value : {"RU", "de", "xx"}) {
        // Sets Russian again before each value, so that English afterwards comes from the fallback
        // and not from the previous pass.
        folder.texts.set_language("ru");
        EXPECT_EQ(folder.texts.set_language(value), LocaleEnum::english) << value;
        // Codes that parse_locale does not know count as English in the configured language too,
        // unlike a known code that only lacks its catalog.
        EXPECT_EQ(folder.texts.get_config_language(), LocaleEnum::english) << value;
    }
}

TEST(LocaleTest, CodeWithoutCatalogIsReportedAsRequested) {
    CatalogFolder folder(Files{{"en.json", "{}"}});
    // Russian is a known code without a file here. The language in force becomes English, while
    // the configured one stays Russian, so the request is not lost.
    EXPECT_EQ(folder.texts.set_language("ru"), LocaleEnum::english);
    EXPECT_EQ(folder.texts.get_language(), LocaleEnum::english);
    EXPECT_EQ(folder.texts.get_config_language(), LocaleEnum::russian);
}

TEST(LocaleTest, NewCatalogReplacesTheOldOne) {
    CatalogFolder folder({{"en.json", R"({"only.en": "E"})"}, {"ru.json", R"({"only.ru": "R"})"}});
    folder.texts.set_language("en");
    folder.texts.set_language("ru");
    // A key missing from the loaded catalog comes back as the key itself. That this happens for
    // only.en shows that the English texts were replaced, not merged with the Russian ones.
    EXPECT_EQ(folder.texts.t("only.en"), "only.en");
    EXPECT_EQ(folder.texts.t("only.ru"), "R");
}

// One call of t: the key, the values passed along and the text expected back.
struct LookupCase {
    std::string name;
    std::string key;
    std::vector<MessageValue> values;
    std::string expected;
};

TEST(LookupTest, FillsPlaceholdersOrGivesTheTextUnfilled) {
    // Building the catalog as a JSON value and dumping it saves escaping the texts by hand.
    CatalogFolder folder(Files{{"en.json",
                                nlohmann::json{
                                    {"pair", "{host}:{port}"},
                                    {"braces", "{{word}} {name}"},
                                    {"positional", "{0} {name}"},
                                    {"empty", "{} {name}"},
                                    {"open", "{name"},
                                    {"close", "a } {name}"},
                                    {"aligned", "{name:>5}"},
                                }
                                    .dump()}});
    folder.texts.set_language("en");
    // An exception can be passed as a value and contributes its what() text.
    const std::runtime_error failure("disk full");
    const LookupCase cases[] = {
        {"missing key, no values", "no.such", {}, "no.such"},
        {"missing key with values", "no.such", {{"such", "x"}}, "no.such"},
        {"no values keeps braces", "pair", {}, "{host}:{port}"},
        {"all values", "pair", {{"host", "127.0.0.1"}, {"port", 1443}}, "127.0.0.1:1443"},
        {"partial values", "pair", {{"host", "127.0.0.1"}}, "{host}:{port}"},
        {"unused values ignored", "pair", {{"host", "h"}, {"port", 1}, {"extra", "e"}}, "h:1"},
        {"doubled braces without values", "braces", {}, "{{word}} {name}"},
        {"doubled braces with values", "braces", {{"name", "n"}}, "{word} n"},
        {"positional placeholder", "positional", {{"name", "n"}}, "{0} {name}"},
        {"empty placeholder", "empty", {{"name", "n"}}, "{} {name}"},
        {"unclosed brace", "open", {{"name", "n"}}, "{name"},
        {"lone closing brace", "close", {{"name", "n"}}, "a } {name}"},
        {"format option", "aligned", {{"name", "n"}}, "{name:>5}"},
        {"error value", "braces", {{"name", failure}}, "{word} disk full"},
        {"negative number", "braces", {{"name", -3}}, "{word} -3"},
    };
    // The loop covers keys that are missing as well; these return the key whether or not values
    // are passed.
    for (const auto& c : cases) EXPECT_EQ(folder.texts.t(c.key, c.values), c.expected) << c.name;
}

TEST(LabelTest, LabelsFollowTheLanguageInForce) {
    // Both languages are offered, and each is named in the language in force, so the labels change
    // when the language does.
    CatalogFolder folder(BOTH_CATALOGS);
    folder.texts.set_language("ru");
    // The pairs come in the order of the codes, en before ru, also while Russian is in force.
    EXPECT_THAT(
        folder.texts.language_option_labels(),
        ElementsAre(Pair(LocaleEnum::english, "Английский"), Pair(LocaleEnum::russian, "Русский")));
    EXPECT_EQ(folder.texts.label_from_language("ru"), "Русский");
    EXPECT_EQ(folder.texts.language_label_for_config(LocaleEnum::english), "Английский");
    EXPECT_EQ(folder.texts.language_from_label("Русский"), LocaleEnum::russian);

    folder.texts.set_language("en");
    // Labels are matched against those of the current language only. "Русский" is no label once
    // English is in force, so it falls back to English, while "Russian" is found.
    EXPECT_EQ(folder.texts.language_from_label("Русский"), LocaleEnum::english);
    EXPECT_EQ(folder.texts.language_from_label("Russian"), LocaleEnum::russian);
    // A code that is not offered gets the label of English.
    EXPECT_EQ(folder.texts.label_from_language("de"), "English");
}

TEST(LabelTest, LabelsWithoutLanguages) {
    // The catalog exists but is empty, so English is available and has no label text.
    CatalogFolder folder(Files{{"en.json", "{}"}});
    folder.texts.set_language("en");
    // Russian has no catalog and falls back to English. The label is then looked up under
    // language.en, and since that key is missing too, the key itself is shown.
    EXPECT_EQ(folder.texts.label_from_language("ru"), "language.en");
    EXPECT_EQ(folder.texts.language_label_for_config("ru"), "language.en");

    CatalogFolder none(Files{});
    // Builds the label maps directly, because set_language throws when the English catalog is
    // missing.
    none.texts.refresh_language_option_maps();
    // With no languages to choose from the result is the bare code en, not the key language.en as
    // above.
    EXPECT_EQ(none.texts.label_from_language("ru"), "en");
    EXPECT_EQ(none.texts.language_label_for_config("ru"), "en");
}

TEST(CatalogDiscoveryTest, FirstFolderHoldingTheEnglishCatalog) {
    const TempDir tree;
    const fs::path exe_dir = tree / "bin";
    // Reached from the program's folder by going up one level, as in an installation with bin and
    // share side by side.
    const fs::path installed = tree / "share" / "quillmoor" / "ui" / "i18n";
    const fs::path built = exe_dir / "ui" / "i18n";
    for (const fs::path& dir : {installed, built}) fs::create_directories(dir);
    // Both folders exist but hold no catalog, so existence alone does not count. With nothing
    // found, the ui/i18n folder next to the program is still returned, so the caller gets a path
    // to name in its error.
    EXPECT_EQ(find_locales_dir(exe_dir), built) << "none yet";

    // The catalogs are added from the last place searched to the first, and each new one wins over
    // those already there: first share, then ui/i18n beside the program, then the program's own
    // folder.
    write_file(installed / "en.json", "{}");
    EXPECT_EQ(find_locales_dir(exe_dir), installed);
    write_file(built / "en.json", "{}");
    EXPECT_EQ(find_locales_dir(exe_dir), built);
    write_file(exe_dir / "en.json", "{}");
    EXPECT_EQ(find_locales_dir(exe_dir), exe_dir);
}

// The keys the program uses, each with the placeholders its texts must hold.
const std::map<std::string, std::set<std::string>> MESSAGE_KEYS = {
    {"app.error_title", {}},
    {"app.name", {}},
    {"app.settings_title", {}},
    {"app.update_title", {}},
    {"appearance.auto", {}},
    {"appearance.dark", {}},
    {"appearance.light", {}},
    {"button.cancel", {}},
    {"button.close", {}},
    {"button.copy", {}},
    {"button.open_release", {}},
    {"button.save", {}},
    {"button.start", {}},
    {"button.test", {}},
    {"button.test_loading", {}},
    {"check.again", {}},
    {"check.cause.dns_failing", {}},
    {"check.cause.everything_reset", {}},
    {"check.cause.no_network", {}},
    {"check.cause.tls_intercepted", {}},
    {"check.copy", {}},
    {"check.outcome.failed", {}},
    {"check.outcome.not_configured", {}},
    {"check.outcome.not_resolved", {}},
    {"check.outcome.refused", {}},
    {"check.outcome.refused_status", {"status"}},
    {"check.outcome.reset", {}},
    {"check.outcome.timed_out", {}},
    {"check.outcome.tls_failure", {}},
    {"check.outcome.works", {"ms"}},
    {"check.route.cfproxy", {}},
    {"check.route.fronting", {}},
    {"check.route.gateway", {}},
    {"check.route.tcp", {}},
    {"check.route.worker", {}},
    {"check.row", {"dc"}},
    {"check.row_media", {"dc"}},
    {"check.running", {}},
    {"check.title", {}},
    {"check.verdict.all", {}},
    {"check.verdict.none", {}},
    {"check.verdict.some", {"rows"}},
    {"connectivity.all_ok", {"title"}},
    {"connectivity.all_ok_domain", {"domain", "total"}},
    {"connectivity.auto_ok", {"title", "ok", "total"}},
    {"connectivity.available", {"title"}},
    {"connectivity.cf_auto_fail", {}},
    {"connectivity.cfproxy_title", {}},
    {"connectivity.cfworker_title", {}},
    {"connectivity.error_line", {"prefix", "dc", "error"}},
    {"connectivity.multi_all_ok", {"domain", "total"}},
    {"connectivity.multi_fail", {"domain"}},
    {"connectivity.multi_partial", {"domain", "ok_list", "fail_list"}},
    {"connectivity.no_response", {}},
    {"connectivity.none_ok", {"domain", "errors"}},
    {"connectivity.partial", {"title"}},
    {"connectivity.partial_detail", {"domain", "ok_list", "fail_list"}},
    {"connectivity.timeout", {}},
    {"connectivity.unavailable", {"title"}},
    {"diagnostics.bad_address", {}},
    {"diagnostics.permission", {}},
    {"diagnostics.port_busy", {}},
    {"dialog.already_running", {}},
    {"dialog.autostart_failed", {"error"}},
    {"dialog.copy_fail", {"error"}},
    {"dialog.copy_ok", {"url"}},
    {"dialog.handler_failed", {"url"}},
    {"dialog.log_not_found", {}},
    {"dialog.not_running", {"reason"}},
    {"dialog.open_fail", {"file", "error"}},
    {"dialog.restart_body", {}},
    {"dialog.restart_title", {}},
    {"dialog.save_failed", {"error"}},
    {"dialog.toolkit_missing", {}},
    {"error.dc_config", {}},
    {"first_run.auto", {}},
    {"first_run.auto_hint", {}},
    {"first_run.auto_link", {"url"}},
    {"first_run.how_to", {}},
    {"first_run.manual", {}},
    {"first_run.manual_mtproto", {"host", "port"}},
    {"first_run.manual_path", {}},
    {"first_run.manual_secret", {"secret"}},
    {"first_run.open_now", {}},
    {"first_run.title", {}},
    {"ipv6.warning", {}},
    {"label.autostart", {}},
    {"label.autostart_hint", {}},
    {"label.buf_kb", {}},
    {"label.cf_custom_domain", {}},
    {"label.cf_enable", {}},
    {"label.cfworker_domains", {}},
    {"label.check_updates", {}},
    {"label.dc_hint", {}},
    {"label.host", {}},
    {"label.link_hint", {}},
    {"label.log_max_mb", {}},
    {"label.pool_size", {}},
    {"label.port", {}},
    {"label.secret", {}},
    {"label.start_at_login", {}},
    {"label.verbose", {}},
    {"language.en", {}},
    {"language.ru", {}},
    {"qr.local_only", {"host"}},
    {"qr.scan_hint", {}},
    {"qr.title", {}},
    {"section.cfproxy", {}},
    {"section.cfworker", {}},
    {"section.dc", {}},
    {"section.interface", {}},
    {"section.link", {}},
    {"section.logs", {}},
    {"section.mtproto", {}},
    {"section.updates", {}},
    {"section.windows_startup", {}},
    {"settings.language", {}},
    {"settings.theme", {}},
    {"settings.title", {}},
    {"state.bad_address", {}},
    {"state.dc_config", {}},
    {"state.failed", {}},
    {"state.permission", {}},
    {"state.port_busy", {}},
    {"tip.autostart", {}},
    {"tip.buf_kb", {}},
    {"tip.cancel", {}},
    {"tip.cfproxy", {}},
    {"tip.cfproxy_domain", {}},
    {"tip.cfproxy_user_domain_cb", {}},
    {"tip.cfworker_domain", {}},
    {"tip.check_updates", {}},
    {"tip.dc", {}},
    {"tip.host", {}},
    {"tip.log_mb", {}},
    {"tip.pool", {}},
    {"tip.port", {}},
    {"tip.save", {}},
    {"tip.secret", {}},
    {"tip.start_at_login", {}},
    {"tip.verbose", {}},
    {"tray.check_connection", {}},
    {"tray.copy_link", {}},
    {"tray.exit", {}},
    {"tray.hover", {"name", "active", "up", "down"}},
    {"tray.hover_stopped", {"name", "reason"}},
    {"tray.logs", {}},
    {"tray.open_telegram", {"host", "port"}},
    {"tray.restart", {}},
    {"tray.settings", {}},
    {"tray.show_qr", {}},
    {"tray.start_at_login", {}},
    {"update.ask_open", {"version"}},
    {"updates.status_ahead", {"current", "latest"}},
    {"updates.status_available", {"current", "latest"}},
    {"updates.status_error", {}},
    {"updates.status_latest", {}},
    {"updates.status_pending", {}},
    {"validation.bad_host", {}},
    {"validation.bad_port", {}},
    {"validation.bad_secret_hex", {}},
    {"validation.bad_secret_len", {}},
    {"validation.dc_format", {"entry"}},
    {"validation.dc_invalid", {"entry"}},
};

// The names in `{name}` placeholders of `text`, skipping doubled braces.
std::set<std::string> placeholders(const std::string& text) {
    // A set, so a name used twice in a text counts once and the order is free; translations may
    // place their values differently.
    std::set<std::string> names;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Doubled braces are tested first, or the second brace of a pair would be taken for the
        // start of a name. The extra step here and the one in the loop header pass both
        // characters, so "{{word}} {name}" gives only "name".
        if (text.compare(at, 2, "{{") == 0 || text.compare(at, 2, "}}") == 0) {
            ++at;
        } else if (text[at] == '{') {
            const std::size_t close = text.find('}', at);
            // The length leaves out both braces: for "{host}" at 0 the closing brace is at 5, and
            // 5 - 0 - 1 = 4 characters are taken from position 1.
            names.insert(text.substr(at + 1, close - at - 1));
            at = close;
        }
    }
    return names;
}

TEST(ShippedCatalogTest, EachHoldsEveryKeyWithItsPlaceholders) {
    for (const char* file : {"en.json", "ru.json"}) {
        // The conversion to a map of strings throws if a catalog holds a nested object or a
        // number, so the files must stay flat.
        const auto catalog = nlohmann::json::parse(read_file(SOURCE_CATALOGS / file))
                                 .get<std::map<std::string, std::string>>();
        std::map<std::string, std::set<std::string>> found;
        for (const auto& [key, text] : catalog) found[key] = placeholders(text);
        // The maps must be equal in both directions: a missing key, a leftover key and a
        // placeholder lost in translation each fail. A new text therefore has to be added to both
        // catalogs and to MESSAGE_KEYS together.
        EXPECT_EQ(found, MESSAGE_KEYS) << file;
    }
}

TEST(ShippedCatalogTest, MenuItemWithHostAndPort) {
    for (const char* language : {"en", "ru"}) {
        const SourceTexts texts(language);
        // Without values the text comes back with its braces, which makes it the reference for the
        // unfilled case below.
        const std::string raw = texts.t("tray.open_telegram");
        EXPECT_THAT(raw, testing::HasSubstr("{host}")) << language;
        const std::string filled =
            texts.t("tray.open_telegram", {{"host", "127.0.0.1"}, {"port", 1443}});
        EXPECT_THAT(filled, testing::HasSubstr("127.0.0.1")) << language;
        EXPECT_THAT(filled, testing::HasSubstr("1443")) << language;
        // The port is left out on purpose: one missing value returns the raw text, not one with
        // only the host filled in.
        EXPECT_EQ(texts.t("tray.open_telegram", {{"host", "127.0.0.1"}}), raw) << language;
    }
}

}  // namespace
}  // namespace quillmoor
