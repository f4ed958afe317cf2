// Message catalogs and `t`: arbitrary bytes as a catalog file, loaded by
// set_language, then every key of it looked up with and without values.
//
// The first byte chooses: bit 0, the rest is the catalog file as it is, or
// (set) the text of one message, made into a catalog here; bit 1, the
// catalog is Russian's rather than English's.
#include "fuzz_support.hpp"

#include "i18n.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

using namespace quillmoor;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const std::vector<MessageValue> VALUES = {{"version", "1.2.3"},
                                          {"host", "127.0.0.1"},
                                          {"port", 1443},
                                          {"error", std::runtime_error("x")},
                                          {"n", -5},
                                          {"_", ""}};

InterfaceTexts& texts() {
    static InterfaceTexts texts(fuzz::scratch_dir() / "i18n");
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path dir = fuzz::scratch_dir() / "i18n";
    fs::create_directories(dir);
    fuzz::write_file(dir / "en.json", as_bytes("{}"));
    fuzz::write_file(dir / "ru.json", as_bytes("{}"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const LocaleEnum language = mode & 2 ? LocaleEnum::russian : LocaleEnum::english;
    const std::string_view rest = fuzz::as_text(in.rest());

    std::string file;
    if (mode & 1)
        file = Json{{"message", rest}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    else
        file = rest;
    const fs::path dir = fuzz::scratch_dir() / "i18n";
    fuzz::write_file(dir / (std::string(locale_code(language)) + ".json"), as_bytes(file));

    bool loaded = false;
    try {
        FUZZ_CHECK(texts().set_language(language) == language);
        loaded = true;
    } catch (const Json::exception&) {
        // Not JSON, or not an object of texts.
    }
    const Json catalog = Json::parse(file, nullptr, false);
    FUZZ_CHECK(!loaded || catalog.is_object());
    if (loaded) {
        FUZZ_CHECK(texts().get_language() == language);
        for (const auto& [key, text] : catalog.items()) {
            FUZZ_CHECK(texts().t(key) == text.get<std::string>());
            texts().t(key, VALUES);
            texts().t(key, {{"message", key}});
        }
    }
    texts().t(rest);
    texts().t(rest, VALUES);
    texts().language_option_labels();
    texts().language_from_label(rest);
    texts().label_from_language(language);
    parse_locale(rest);
    return 0;
}
