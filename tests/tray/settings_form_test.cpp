/*
 * Checks how the text a user typed into the settings form turns into a settings record or a
 * refusal message. A typical test takes valid_form(), edits one or two fields, runs
 * validate_config_form with the English texts and DEFAULTS, and unpacks the variant with
 * accepted() or refusal(). The numeric rows are also tested on their own through
 * merge_adv_from_form, which changes an existing record in place. Later tests cover the labels of
 * the appearance and language boxes, which are matched by their displayed text, so the form and
 * the check have to use the same language.
 */
#include "settings_form.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "source_texts.hpp"

namespace quillmoor {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using Result = std::variant<TrayConfig, std::string>;

// Exactly 32 hex digits, the accepted secret length. Cases derive from it: substr(1) gives 31
// digits, and adding "0" gives 33, so both miss the length by one.
const std::string HEX_32 = "0123456789abcdef0123456789abcdef";

// pool_size and log_max_mb differ from default_config()'s, so a fallback shows whose it is.
const TrayConfig DEFAULTS = {{"buf_kb", 256}, {"pool_size", 7}, {"log_max_mb", 9}};

// The baseline that validation must accept, so a single edit explains any refusal. The optional
// fields stay unset, which AbsentFieldsAddNoKeys depends on: setting one here would add a key to
// its records. The rows for pool_size and log_max_mb hold 4 and 5 where DEFAULTS has 7 and 9, so a
// stored value shows whether it came from the form or from the fallback.
TrayConfigForm valid_form() {
    TrayConfigForm form;
    form.host = "127.0.0.1";
    form.port = "1443";
    form.secret = HEX_32;
    form.dc_text = "2:149.154.167.220\n4:149.154.167.220";
    form.adv_rows = {{"buf_kb", "256"}, {"pool_size", "4"}, {"log_max_mb", "5"}};
    return form;
}

// Labels are taken from the caller's texts because validation looks them up among the labels of
// its own texts object; a label in another language would fall back to "auto". verbose is left to
// the test that needs it.
TrayConfigForm form_with_every_field(const InterfaceTexts& texts) {
    TrayConfigForm form = valid_form();
    form.autostart = true;
    form.check_updates = false;
    form.cfproxy = true;
    form.cfproxy_user_domain = "a.example";
    form.cfproxy_worker_domain = "w.example";
    form.appearance_label = texts.t("appearance.dark");
    form.language_label = texts.label_from_language(LocaleEnum::russian);
    return form;
}

// ADD_FAILURE marks the test failed but does not leave the function, which a fatal assertion could
// not do here because the function returns a value. The refused message is printed, and the caller
// goes on with an empty TrayConfig.
TrayConfig accepted(const Result& result) {
    if (const auto* message = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << "refused: " << *message;
        return {};
    }
    return std::get<TrayConfig>(result);
}

// An accepted record yields the marker "(accepted)" rather than an exception, so a comparison with
// the expected message fails readably.
std::string refusal(const Result& result) {
    const auto* message = std::get_if<std::string>(&result);
    return message ? *message : "(accepted)";
}

// Returns the keys in iteration order, which lets a test pin the order of the record and not just
// its content.
std::vector<std::string> keys_of(const TrayConfig& record) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    return keys;
}

// GoogleTest builds a new fixture object for each test, so a test that switches texts_ to Russian
// does not affect the next one, which starts in English again.
class SettingsFormTest : public testing::Test {
protected:
    test::SourceTexts texts_;
};

using AppearanceTest = SettingsFormTest;

// One edit of a valid form and its outcome: the setting it stores, or the message it gets.
struct FieldCase {
    // Shown by SCOPED_TRACE, so a failure inside the loop names its row.
    std::string name;
    std::function<void(TrayConfigForm&)> edit;
    std::string key;
    TrayConfig stored;  // null: refused
    // Read for refused rows; accepted rows leave it empty.
    std::string message_key;
    // The offending line quoted in the message. Rows that leave it out expect a message without a
    // quoted entry.
    std::string entry = {};
};

// Rows are grouped by field: host, port, DC lines, secret. Each one goes through the whole
// validation of an otherwise valid form, so a new row must break or change just the field it
// names.
std::vector<FieldCase> field_cases() {
    const auto host = [](std::string text) {
        // The text is captured by value because the parameter is gone when the returned function
        // runs, which happens later in the test loop.
        return [text](TrayConfigForm& form) { form.host = text; };
    };
    const auto port = [](std::string text) {
        return [text](TrayConfigForm& form) { form.port = text; };
    };
    const auto dc = [](std::string text) {
        return [text](TrayConfigForm& form) { form.dc_text = text; };
    };
    const auto secret = [](std::string text) {
        return [text](TrayConfigForm& form) { form.secret = text; };
    };
    const std::string bad_host = "validation.bad_host";
    const std::string bad_port = "validation.bad_port";
    const std::string bad_len = "validation.bad_secret_len";
    const std::string bad_hex = "validation.bad_secret_hex";
    // Some rows depend on exact sizes. The NUL host passes length 11 explicitly (9 address
    // characters, the NUL and "x"); without it the literal would end at the NUL and leave a valid
    // address. The secret with "é" has 31 digits plus one letter, 32 characters but 33 bytes in
    // UTF-8, and must get the hex message, so the length is counted in characters. The inner-blank
    // secret is 16 + 1 + 15 = 32 characters and likewise passes the length check first.
    return {
        {"host name", host("localhost"), "host", nullptr, bad_host},
        {"IPv6 host", host("::1"), "host", nullptr, bad_host},
        {"empty host", host(""), "host", nullptr, bad_host},
        {"octet over 255", host("256.0.0.1"), "host", nullptr, bad_host},
        {"words after the address", host("127.0.0.1 x"), "host", nullptr, bad_host},
        {"NUL inside the host", host(std::string("127.0.0.1\0x", 11)), "host", nullptr, bad_host},
        {"short form kept as typed", host("127.1"), "host", "127.1", ""},
        {"host trimmed", host(" 10.0.0.1 "), "host", "10.0.0.1", ""},
        {"hex and short form", host("0x7f.1"), "host", "0x7f.1", ""},

        {"port trimmed", port(" 8080 "), "port", 8080, ""},
        {"lowest port", port("1"), "port", 1, ""},
        {"highest port", port("65535"), "port", 65535, ""},
        {"port zero", port("0"), "port", nullptr, bad_port},
        {"port over range", port("65536"), "port", nullptr, bad_port},
        {"port over int", port("99999999999"), "port", nullptr, bad_port},
        {"port with letter", port("80a"), "port", nullptr, bad_port},
        {"empty port", port(""), "port", nullptr, bad_port},
        {"negative port", port("-1"), "port", nullptr, bad_port},
        {"port with plus", port("+80"), "port", nullptr, bad_port},
        {"fractional port", port("80.0"), "port", nullptr, bad_port},

        {"empty DC box", dc(""), "dc_ip", TrayConfig::array(), ""},
        {"blank DC lines", dc(" \n\n \t\n"), "dc_ip", TrayConfig::array(), ""},
        {"DC lines trimmed, empty dropped",
         dc("2:10.0.0.1\n\n  4:10.0.0.2  "),
         "dc_ip",
         {"2:10.0.0.1", "4:10.0.0.2"},
         ""},
        {"DC lines with CR LF",
         dc("2:10.0.0.1\r\n4:10.0.0.2\r\n"),
         "dc_ip",
         {"2:10.0.0.1", "4:10.0.0.2"},
         ""},
        {"DC lines split at a lone CR",
         dc("2:10.0.0.1\r4:10.0.0.2"),
         "dc_ip",
         {"2:10.0.0.1", "4:10.0.0.2"},
         ""},
        {"DC line without colon", dc("2;10.0.0.1"), "dc_ip", nullptr, "validation.dc_format",
         "2;10.0.0.1"},
        {"DC line with bad number", dc("2:10.0.0.1\n  x:10.0.0.1 "), "dc_ip", nullptr,
         "validation.dc_invalid", "x:10.0.0.1"},

        {"secret too short", secret(HEX_32.substr(1)), "secret", nullptr, bad_len},
        {"secret too long", secret(HEX_32 + "0"), "secret", nullptr, bad_len},
        {"empty secret", secret(""), "secret", nullptr, bad_len},
        {"secret with g", secret(HEX_32.substr(1) + "g"), "secret", nullptr, bad_hex},
        {"secret with inner blank", secret("0123456789abcdef 123456789abcdef"), "secret", nullptr,
         bad_hex},
        {"non-ASCII letter counts once", secret(HEX_32.substr(1) + "é"), "secret", nullptr,
         bad_hex},
        {"upper case kept", secret("0123456789ABCDEF0123456789ABCDEF"), "secret",
         "0123456789ABCDEF0123456789ABCDEF", ""},
        {"secret trimmed", secret(" " + HEX_32 + "\t"), "secret", HEX_32, ""},
    };
}

TEST_F(SettingsFormTest, EachFieldIsCheckedAndStored) {
    for (const auto& c : field_cases()) {
        SCOPED_TRACE(c.name);
        TrayConfigForm form = valid_form();
        c.edit(form);
        const Result result = validate_config_form(texts_, form, DEFAULTS);
        // A null expected value selects the refusal branch, so a row cannot express "accepted, but
        // stored as null".
        if (c.stored.is_null()) {
            EXPECT_EQ(refusal(result), texts_.t(c.message_key, {{"entry", c.entry}}));
        } else {
            // The null default makes a missing key show up as an unequal value instead of an
            // exception.
            EXPECT_EQ(accepted(result).value(c.key, TrayConfig()), c.stored);
        }
    }
}

// Three fields are wrong at first and the port message wins; once the host is wrong too, the host
// message wins. This fixes the host check before the port check, and the port check before those
// of the DC lines and the secret.
TEST_F(SettingsFormTest, OnlyTheFirstProblemIsReported) {
    TrayConfigForm form = valid_form();
    form.port = "0";
    form.dc_text = "nonsense";
    form.secret = "short";
    EXPECT_EQ(refusal(validate_config_form(texts_, form, DEFAULTS)),
              texts_.t("validation.bad_port"));
    form.host = "localhost";
    EXPECT_EQ(refusal(validate_config_form(texts_, form, DEFAULTS)),
              texts_.t("validation.bad_host"));
}

// The rows fill DcIpError by position: raw text, offending entry, kind. Without an entry the raw
// text is shown unchanged. With one, "format" selects the format message, and both "invalid" and
// an empty kind select the invalid message.
TEST_F(SettingsFormTest, DcMessageFollowsTheErrorKind) {
    const struct {
        DcIpError error;
        std::string expected;
    } cases[] = {
        {{"raw text", "", "format"}, "raw text"},
        {{"raw text", "2;1", "format"}, texts_.t("validation.dc_format", {{"entry", "2;1"}})},
        {{"raw text", "x:1", "invalid"}, texts_.t("validation.dc_invalid", {{"entry", "x:1"}})},
        {{"raw text", "x:1", ""}, texts_.t("validation.dc_invalid", {{"entry", "x:1"}})},
    };
    for (const auto& c : cases) EXPECT_EQ(dc_validation_message(texts_, c.error), c.expected);
}

TEST_F(SettingsFormTest, NumericRowsReadDecimalNumbers) {
    const struct {
        std::string key;
        std::string text;
        TrayConfig expected;
    } cases[] = {
        {"buf_kb", "12.9", 12},         {"buf_kb", "-3", -3},     {"buf_kb", "-0.5", 0},
        {"buf_kb", " 64 ", 64},         {"buf_kb", "abc", 256},   {"buf_kb", "", 256},
        {"buf_kb", "1e", 256},          {"buf_kb", "+5", 256},    {"buf_kb", "0x10", 256},
        {"buf_kb", "inf", 256},         {"buf_kb", "nan", 256},   {"buf_kb", "1e30", 256},
        {"pool_size", "1e1", 10},       {"pool_size", "0", 0},    {"pool_size", "abc", 7},
        {"log_max_mb", "2.5", 2.5},     {"log_max_mb", "7", 7.0}, {"log_max_mb", "1e400", 9},
        {"log_max_mb", "-infinity", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + " = '" + c.text + "'");
        TrayConfigForm form;
        form.adv_rows = {{c.key, c.text}};
        // Starting from an empty object means the value read below was put there by the merge.
        TrayConfig base = TrayConfig::object();
        merge_adv_from_form(form, base, DEFAULTS);
        EXPECT_EQ(base.at(c.key), c.expected);
        // JSON numbers compare by value, so 7 equals 7.0 and the check above cannot tell them
        // apart. The type separates a parsed log_max_mb, which is a float, from the integer 9
        // taken over from DEFAULTS.
        EXPECT_EQ(base.at(c.key).type(), c.expected.type());
    }
}

// buf_kb and log_max_mb exist with other values and are overwritten, host has no row and must
// survive, and pool_size is new to the record.
TEST_F(SettingsFormTest, MergeReplacesRowsInPlaceAndKeepsTheRest) {
    TrayConfig base = {{"buf_kb", 1}, {"host", "127.0.0.1"}, {"log_max_mb", 2}};
    merge_adv_from_form(valid_form(), base, DEFAULTS);
    EXPECT_EQ(base,
              TrayConfig(
                  {{"buf_kb", 256}, {"host", "127.0.0.1"}, {"log_max_mb", 5.0}, {"pool_size", 4}}));
    // Overwritten keys stay where they were, while the new pool_size goes to the end although its
    // row is the second one in the form.
    EXPECT_THAT(keys_of(base), ElementsAre("buf_kb", "host", "log_max_mb", "pool_size"));
}

// Commas and semicolons both separate domains, blanks around a name are dropped, and the repeated
// a.example is stored once, at its first place. A blank text gives an empty list, not a list
// holding an empty name.
TEST_F(SettingsFormTest, DomainTextsBecomeLists) {
    TrayConfigForm form = valid_form();
    form.cfproxy_user_domain = "a.example, b.example;a.example";
    form.cfproxy_worker_domain = " ";
    const TrayConfig record = accepted(validate_config_form(texts_, form, DEFAULTS));
    EXPECT_EQ(record.at("cfproxy_user_domain"), TrayConfig({"a.example", "b.example"}));
    EXPECT_EQ(record.at("cfproxy_worker_domain"), TrayConfig::array());
}

// The first two rows use displayed labels and get the matching setting. In the other two the texts
// are not labels, even though "dark" and "ru" are valid stored values, so they end up as "auto"
// and "en" instead of being refused.
TEST_F(SettingsFormTest, ComboLabelsBecomeSettingsValues) {
    const struct {
        std::string appearance_label;
        std::string language_label;
        std::string appearance;
        std::string language;
    } cases[] = {
        {texts_.t("appearance.light"), texts_.label_from_language(LocaleEnum::russian), "light",
         "ru"},
        {texts_.t("appearance.auto"), texts_.label_from_language(LocaleEnum::english), "auto",
         "en"},
        {"dark", "ru", "auto", "en"},
        {"", "Klingon", "auto", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appearance_label + " / " + c.language_label);
        TrayConfigForm form = valid_form();
        form.appearance_label = c.appearance_label;
        form.language_label = c.language_label;
        const TrayConfig record = accepted(validate_config_form(texts_, form, DEFAULTS));
        EXPECT_EQ(record.at("appearance"), c.appearance);
        EXPECT_EQ(record.at("language"), c.language);
    }
}

// The label is written out literally instead of being asked from texts_, so the test also notices
// a change in how the language is displayed.
TEST_F(SettingsFormTest, RussianLanguageLabelMapsBack) {
    texts_.set_language("ru");
    TrayConfigForm form = valid_form();
    form.language_label = "Русский";
    EXPECT_EQ(accepted(validate_config_form(texts_, form, DEFAULTS)).at("language"), "ru");
}

// The include_autostart argument alone decides whether the key exists; the form's value decides
// what is stored. Asked for but unset, it is stored as false; set but not asked for, it is
// dropped. The key lists also fix its place, between verbose and buf_kb.
TEST_F(SettingsFormTest, AbsentFieldsAddNoKeys) {
    const std::vector<std::string> base_keys = {"host",    "port",   "secret",    "dc_ip",
                                                "verbose", "buf_kb", "pool_size", "log_max_mb"};
    const std::vector<std::string> with_autostart = {"host",   "port",      "secret",
                                                     "dc_ip",  "verbose",   "autostart",
                                                     "buf_kb", "pool_size", "log_max_mb"};
    const struct {
        std::optional<bool> autostart;
        bool include_autostart;
        std::vector<std::string> keys;
        TrayConfig stored_autostart;  // null: no key
    } cases[] = {
        {std::nullopt, false, base_keys, nullptr},
        {true, false, base_keys, nullptr},
        {std::nullopt, true, with_autostart, false},
        {true, true, with_autostart, true},
    };
    for (const auto& c : cases) {
        TrayConfigForm form = valid_form();
        form.autostart = c.autostart;
        const TrayConfig record =
            accepted(validate_config_form(texts_, form, DEFAULTS, c.include_autostart));
        EXPECT_THAT(keys_of(record), ElementsAreArray(c.keys));
        // A missing key reads as null through the default, which matches the null in the rows that
        // expect no key.
        EXPECT_EQ(record.value("autostart", TrayConfig()), c.stored_autostart);
    }
}

// Sets every field at once, so optional keys are seen in their places among the required ones. The
// row texts "256", "4" and "5" arrive as numbers, and the two labels as "dark" and "ru".
TEST_F(SettingsFormTest, FullRecordHasTheSettingsFileOrder) {
    TrayConfigForm form = form_with_every_field(texts_);
    form.verbose = true;
    const TrayConfig record = accepted(validate_config_form(texts_, form, DEFAULTS, true));
    EXPECT_EQ(record, TrayConfig({{"host", "127.0.0.1"},
                                  {"port", 1443},
                                  {"secret", HEX_32},
                                  {"dc_ip", {"2:149.154.167.220", "4:149.154.167.220"}},
                                  {"verbose", true},
                                  {"autostart", true},
                                  {"buf_kb", 256},
                                  {"pool_size", 4},
                                  {"log_max_mb", 5.0},
                                  {"check_updates", false},
                                  {"cfproxy", true},
                                  {"cfproxy_user_domain", {"a.example"}},
                                  {"cfproxy_worker_domain", {"w.example"}},
                                  {"appearance", "dark"},
                                  {"language", "ru"}}));
    // Code that changes the order in which validation adds keys changes this list, even when the
    // values stay the same.
    EXPECT_THAT(keys_of(record), ElementsAre("host", "port", "secret", "dc_ip", "verbose",
                                             "autostart", "buf_kb", "pool_size", "log_max_mb",
                                             "check_updates", "cfproxy", "cfproxy_user_domain",
                                             "cfproxy_worker_domain", "appearance", "language"));
}

TEST_F(AppearanceTest, OptionsFollowTheKeysOrder) {
    // The first check ties the order to catalog keys; the second pins the actual English wording,
    // so swapped catalog texts are noticed as well.
    EXPECT_THAT(appearance_options(texts_),
                ElementsAre(texts_.t("appearance.auto"), texts_.t("appearance.light"),
                            texts_.t("appearance.dark")));
    EXPECT_THAT(appearance_options(texts_), ElementsAre("System", "Light", "Dark"));
}

// Goes from setting to label and back. Known values survive the round trip; an unknown one shows
// as "System" and so returns as "auto". The match is case-sensitive: the stored value "Dark" is
// unknown, although the label "Dark" exists.
TEST_F(AppearanceTest, ValuesAndLabelsMapBothWays) {
    const struct {
        std::string value;
        std::string label;
        std::string value_back;
    } cases[] = {
        {"auto", "System", "auto"}, {"light", "Light", "light"}, {"dark", "Dark", "dark"},
        {"Dark", "System", "auto"}, {"", "System", "auto"},      {"sepia", "System", "auto"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(appearance_from_cfg(texts_, c.value), c.label);
        EXPECT_EQ(appearance_to_cfg(texts_, appearance_from_cfg(texts_, c.value)), c.value_back);
    }
    // The reverse lookup takes labels, not stored values, so "light" is unknown here and gives
    // "auto".
    EXPECT_EQ(appearance_to_cfg(texts_, "light"), "auto");
}

TEST_F(AppearanceTest, RussianLabelsMapBack) {
    texts_.set_language("ru");
    EXPECT_THAT(appearance_options(texts_), ElementsAre("Как в системе", "Светлая", "Тёмная"));
    for (const auto value : APPEARANCE_KEYS) {
        SCOPED_TRACE(value);
        EXPECT_EQ(appearance_to_cfg(texts_, appearance_from_cfg(texts_, std::string(value))),
                  value);
    }
    // Labels are matched in the current language, so an English label no longer maps back once the
    // texts are Russian.
    EXPECT_EQ(appearance_to_cfg(texts_, "Dark"), "auto");
}

}  // namespace
}  // namespace quillmoor
