/*
 * Loads and saves the settings file in a temporary folder and checks both the typed settings and
 * the text on disk. load_config reads the JSON, fills in defaults, warns on standard error about
 * values it cannot use and sets the language of the texts it is given; save_config writes the
 * result back through to_json and format_config. The rule behind most cases is that the user's own
 * text survives: unknown keys, odd values and key order stay in the file while the typed fields
 * fall back to defaults. A file that cannot be used as a whole is moved aside.
 */
#include "config_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "app_paths.hpp"
#include "atomic_file.hpp"
#include "i18n.hpp"
#include "source_texts.hpp"
#include "tray_fixture.hpp"

namespace quillmoor {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;
using testing::ElementsAreArray;
using testing::HasSubstr;

// clang-format off
const std::vector<std::string> DEFAULT_KEYS = {
    "port", "host", "dc_ip", "verbose", "check_updates", "log_max_mb", "buf_kb", "pool_size",
    "cfproxy", "cfproxy_user_domain", "cfproxy_worker_domain", "ws_keepalive_interval",
    "secret", "language", "appearance"};
// clang-format on

std::vector<std::string> keys_of(const TrayConfig& cfg) {
    // items() walks the keys in stored order, so the result shows the order in which they would be
    // written.
    std::vector<std::string> keys;
    for (const auto& item : cfg.items()) keys.push_back(item.key());
    return keys;
}

// Each test gets its own folder and texts. The settings folder inside it does not exist at first,
// so a test that writes nothing sees a first run.
class ConfigFileTest : public testing::Test {
protected:
    void write_settings(const std::string& text) {
        fs::create_directories(paths_.dir);
        write_file(paths_.config_file(), text);
    }

    // Loads with a broken file and returns the warning on standard error.
    std::string load_broken() {
        // The capture has to start before the load and end right after it, because only one
        // capture of standard error can be active. The settings go to loaded_ since the return
        // value is taken by the warnings.
        testing::internal::CaptureStderr();
        loaded_ = load_config(paths_, texts_);
        return testing::internal::GetCapturedStderr();
    }

    test::SourceTexts texts_;
    TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in order of
    // declaration.
    const AppPaths paths_{dir_ / "Quillmoor"};
    TraySettings loaded_;
};

TEST_F(ConfigFileTest, NoFileGivesTheDefaultsWrittenInOrder) {
    const TraySettings cfg = load_config(paths_, texts_);
    EXPECT_EQ(cfg, default_config());
    save_config(paths_, cfg);

    // The secret is random and the language depends on the system, so both are taken from the
    // loaded settings and spliced into the expected text. The pattern asks for 32 lower-case hex
    // digits, which is 16 bytes.
    const std::string secret = cfg.secret;
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}")));
    const std::string language = cfg.language;
    EXPECT_EQ(read_file(paths_.config_file()), R"({
  "port": 1443,
  "host": "127.0.0.1",
  "dc_ip": [
    "2:149.154.167.220",
    "4:149.154.167.220"
  ],
  "verbose": false,
  "check_updates": true,
  "log_max_mb": 5,
  "buf_kb": 256,
  "pool_size": 4,
  "cfproxy": true,
  "cfproxy_user_domain": [],
  "cfproxy_worker_domain": [],
  "ws_keepalive_interval": 30,
  "secret": ")" + secret + R"(",
  "language": ")" + language + R"(",
  "appearance": "dark"
})");
}

TEST_F(ConfigFileTest, DefaultsShareOneSecretPerProcess) {
    // Without a file both loads take the defaults of default_config, whose secret is made once per
    // process. default_tray_config makes a new one, so the two differ.
    EXPECT_EQ(load_config(paths_, texts_).secret, load_config(paths_, texts_).secret);
    EXPECT_NE(default_tray_config().secret, default_config().secret);
}

TEST_F(ConfigFileTest, MissingKeysAreAddedInDefaultOrder) {
    write_settings(R"({"port": 2000})");
    const TrayConfig cfg = load_config(paths_, texts_).to_json();
    EXPECT_THAT(keys_of(cfg), ElementsAreArray(DEFAULT_KEYS));
    // The value from the file wins over the default 1443, while host comes from the defaults.
    EXPECT_EQ(cfg["port"], 2000);
    EXPECT_EQ(cfg["host"], "127.0.0.1");
}

TEST_F(ConfigFileTest, UnknownKeysAndOddValuesStay) {
    write_settings(R"({"foo": {"bar": [1]}, "buf_kb": "lots", "port": 2000})");
    const TraySettings settings = load_config(paths_, texts_);
    const TrayConfig cfg = settings.to_json();
    std::vector<std::string> keys = keys_of(cfg);
    // The 15 default keys include buf_kb and port, so only foo is extra: 15 + 1 = 16. The
    // assertion stops the test before resize could pad a shorter list.
    ASSERT_EQ(keys.size(), 16u);
    keys.resize(4);
    // Keys from the file come first in the file's order, then the missing defaults in theirs. As
    // port is already there, host is the first one added.
    EXPECT_THAT(keys, testing::ElementsAre("foo", "buf_kb", "port", "host"));
    EXPECT_EQ(cfg["buf_kb"], "lots");
    // The typed field holds the default because "lots" is no number, yet the JSON above still
    // carries the text.
    EXPECT_EQ(settings.buf_kb, 256);
    save_config(paths_, settings);
    EXPECT_THAT(read_file(paths_.config_file()),
                testing::StartsWith("{\n  \"foo\": {\n    \"bar\": [\n      1\n    ]\n  },\n"
                                    "  \"buf_kb\": \"lots\",\n  \"port\": 2000,\n"));
}

TEST_F(ConfigFileTest, RoundTripLosesNothingAndAChangeTakesOnlyItsOwnKey) {
    write_settings(R"({"foo": {"bar": [1, {"baz": null}]}, "ws_keepalive_interval": 60,
                       "port": 2000, "buf_kb": "lots", "log_max_mb": 5})");
    TraySettings cfg = load_config(paths_, texts_);
    save_config(paths_, cfg);
    const std::string first = read_file(paths_.config_file());
    const TrayConfig written = TrayConfig::parse(first);
    EXPECT_EQ(keys_of(written).front(), "foo");
    // The nested null must survive as null and not be dropped with its key.
    EXPECT_EQ(written.at("foo"), TrayConfig::parse(R"({"bar": [1, {"baz": null}]})"));
    EXPECT_EQ(written.at("ws_keepalive_interval"), 60);
    EXPECT_EQ(written.at("buf_kb"), "lots");
    EXPECT_THAT(first, HasSubstr("\"log_max_mb\": 5,"));

    // Loading what was just saved gives equal settings, and saving those again gives the same
    // bytes, so repeated starts do not slowly change the file.
    EXPECT_EQ(load_config(paths_, texts_), cfg);
    save_config(paths_, load_config(paths_, texts_));
    EXPECT_EQ(read_file(paths_.config_file()), first);

    cfg.port = 2443;
    cfg.ws_keepalive_interval = 90;
    // A real change to buf_kb replaces the unusable "lots"; until then the text was kept.
    cfg.buf_kb = 512;
    save_config(paths_, cfg);
    // Assigning to existing keys of a copy keeps their places, so the comparison also proves that
    // a changed setting does not move within the file and that foo is untouched.
    TrayConfig expected = written;
    expected["port"] = 2443;
    expected["ws_keepalive_interval"] = 90;
    expected["buf_kb"] = 512;
    EXPECT_EQ(read_file(paths_.config_file()), format_config(expected));
}

TEST_F(ConfigFileTest, BrokenFilesAreKeptAsideAndReplacedByDefaults) {
    // An array, an object cut short, an empty file and a bare string. The first and the last are
    // valid JSON, but settings must be an object.
    for (const std::string broken : {"[1, 2]", R"({"port": 20)", "", "\"text\""}) {
        SCOPED_TRACE(broken);
        write_settings(broken);
        const std::string warning = load_broken();
        EXPECT_THAT(warning, HasSubstr("Failed to load config: "));
        EXPECT_THAT(warning, HasSubstr("config.json.bad"));
        EXPECT_EQ(loaded_, default_config());
        // The copy holds the exact bytes of the broken file. Each pass finds the copy of the pass
        // before it, so an older one must be replaced.
        EXPECT_EQ(read_file(paths_.dir / "config.json.bad"), broken);

        save_config(paths_, loaded_);
        EXPECT_EQ(read_file(paths_.config_file()), format_config(default_config().to_json()));
    }
}

TEST_F(ConfigFileTest, DeeplyNestedFilesAreKeptAsideLikeBrokenOnes) {
    // Copying and printing a value recurse once per level: 100,000 levels would
    // overflow the stack at the first save.
    write_settings(R"({"a": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    EXPECT_THAT(load_broken(), HasSubstr("nested deeper than 128 levels"));
    EXPECT_EQ(loaded_, default_config());
    // Saving is the step that would overflow the stack if the nested value had been kept in the
    // settings.
    save_config(paths_, loaded_);
}

TEST_F(ConfigFileTest, ValuesOutOfRangeOrOfTheWrongKindStayButTheDefaultsServe) {
    // The values fail in different ways. 3000000 fits an int but exceeds the 1048576 allowed for
    // buf_kb, -1e20 does not fit an int at all, 2.5 is not whole, and the rest are of another JSON
    // type than the setting.
    write_settings(R"({"port": 1e10, "pool_size": -1e20, "buf_kb": 3000000, "log_max_mb": 1e300,
                       "verbose": "yes", "host": null, "secret": 12345678901234,
                       "ws_keepalive_interval": 2.5, "cfproxy_user_domain": 7})");
    // The file parses, so nothing is moved aside; the helper is used here only to collect the
    // warnings.
    const std::string warnings = load_broken();
    const TraySettings& cfg = loaded_;
    EXPECT_EQ(cfg.to_json()["port"], 1e10) << "the file keeps what the user wrote";
    EXPECT_EQ(cfg.port, 1443);
    EXPECT_EQ(cfg.pool_size, 4);
    EXPECT_EQ(cfg.buf_kb, 256);
    EXPECT_EQ(cfg.log_max_mb, 5);
    EXPECT_EQ(cfg.verbose, false);
    EXPECT_EQ(cfg.host, "127.0.0.1");
    EXPECT_EQ(cfg.ws_keepalive_interval, 30);
    EXPECT_EQ(cfg.cfproxy_user_domain, std::vector<std::string>{});
    for (const char* line :
         {"Config: ignoring port = 10000000000.0, it must be between 1 and 65535; using 1443",
          "Config: ignoring pool_size = -1e+20, it must be a whole number between -2147483648 and "
          "2147483647; using 4",
          "Config: ignoring buf_kb = 3000000, it must be at most 1048576; using 256",
          "Config: ignoring log_max_mb = 1e+300, it must be at most 1048576; using 5",
          "Config: ignoring verbose = \"yes\", it must be true or false; using false",
          "Config: ignoring host = null, it must be text; using \"127.0.0.1\"",
          "Config: ignoring ws_keepalive_interval = 2.5, it must be a whole number between "
          "-2147483648 and 2147483647; using 30",
          "Config: ignoring secret = ********, it must be text; using ********"})
        EXPECT_THAT(warnings, HasSubstr(line));
    // The warning for the secret masks both the rejected value and the one used instead, so
    // neither ends up in a log.
    EXPECT_THAT(warnings, testing::Not(HasSubstr("12345678901234")));
    // A number where a list of domains belongs is read as an empty list, without a warning.
    EXPECT_THAT(warnings, testing::Not(HasSubstr("cfproxy_user_domain")));
}

// A floating-point value counts when it has no fraction, so 5.0 passes and 5.5 does not. The
// limits are tested one step to each side: 2147483647 fits, 2147483648 does not. The largest
// unsigned value would turn into -1 if it were cast before the check, and true must not pass as 1.
TEST(SettingKinds, IntSettingsTakeWholeNumbersThatFitAnInt) {
    const std::pair<TrayConfig, bool> cases[] = {{5, true},
                                                 {5.0, true},
                                                 {-7, true},
                                                 {2147483647, true},
                                                 {-2147483648LL, true},
                                                 {2147483648LL, false},
                                                 {-2147483649LL, false},
                                                 {18446744073709551615ULL, false},
                                                 {5.5, false},
                                                 {1e10, false},
                                                 {-1e20, false},
                                                 {"5", false},
                                                 {true, false},
                                                 {nullptr, false},
                                                 {TrayConfig::array({5}), false}};
    for (const auto& [value, whole] : cases) EXPECT_EQ(holds<int>(value), whole) << value;
}

TEST_F(ConfigFileTest, LanguageWithoutCatalogFallsBackButIsKept) {
    write_settings(R"({"language": "de"})");
    const TraySettings cfg = load_config(paths_, texts_);
    // The interface falls back to English, but the setting keeps "de", so saving does not
    // overwrite the user's choice.
    EXPECT_EQ(texts_.get_language(), LocaleEnum::english);
    EXPECT_EQ(cfg.language, "de");

    write_settings(R"({"language": "ru"})");
    // Called for its effect on texts_ alone; the settings it returns are not needed.
    load_config(paths_, texts_);
    EXPECT_EQ(texts_.get_language(), LocaleEnum::russian);
    EXPECT_EQ(texts_.t("tray.exit"), "Выход");
}

TEST_F(ConfigFileTest, ValuesWrittenAsTheyAre) {
    const std::pair<TrayConfig, std::string> cases[] = {
        {{{"cfproxy_user_domain", {"пример.рф"}}},
         "{\n  \"cfproxy_user_domain\": [\n    \"пример.рф\"\n  ]\n}"},
        {{{"log_max_mb", 5.0}}, "{\n  \"log_max_mb\": 5.0\n}"},
        {{{"log_max_mb", 2.5}}, "{\n  \"log_max_mb\": 2.5\n}"},
        {{{"log_max_mb", 0.1}}, "{\n  \"log_max_mb\": 0.1\n}"},
        {{{"log_max_mb", 5}}, "{\n  \"log_max_mb\": 5\n}"},
        {{{"dc_ip", TrayConfig::array()}}, "{\n  \"dc_ip\": []\n}"},
    };
    for (const auto& [cfg, text] : cases) EXPECT_EQ(format_config(cfg), text);
}

TEST_F(ConfigFileTest, SettingsFileAndFolderArePrivate) {
    save_config(paths_, default_config());
    EXPECT_EQ(mode_of(paths_.dir), 0700u);
    EXPECT_EQ(mode_of(paths_.config_file()), 0600u);
    // Loosens the mode as a user or another tool might; the next save has to bring back 0600,
    // since the file holds the secret.
    fs::permissions(paths_.config_file(), fs::perms(0644));
    save_config(paths_, default_config());
    EXPECT_EQ(mode_of(paths_.config_file()), 0600u);
}

TEST_F(ConfigFileTest, InterruptedSaveLeavesTheOldFile) {
    write_settings(R"({"port": 2000})");
    const std::string text = format_config(default_config().to_json());
    // Stands in for the normal writer: half of the text reaches the file being written, then the
    // disk is reported full.
    const auto dies_half_way = [](int fd, std::string_view text) {
        write_all(fd, text.substr(0, text.size() / 2));
        throw std::system_error(ENOSPC, std::generic_category(), "write");
    };
    EXPECT_THROW(replace_file(paths_.config_file(), text, dies_half_way), std::system_error);
    EXPECT_EQ(read_file(paths_.config_file()), R"({"port": 2000})");
    // The one entry left is the settings file itself. A leftover temporary would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(paths_.dir), {}), 1) << "no temporary left";
}

TEST_F(ConfigFileTest, SaveIntoAFolderThatCannotBeMadeThrows) {
    // A path component that is an ordinary file cannot hold a folder, so creating the settings
    // folder fails.
    write_file(dir_ / "file", "");
    const AppPaths blocked{dir_ / "file" / "Quillmoor"};
    EXPECT_THROW(save_config(blocked, default_config()), std::exception);
}

}  // namespace
}  // namespace quillmoor
