// Interface texts from the source tree's catalogs, for tests of what the tray says.
#pragma once

#include <filesystem>

#include "i18n.hpp"

namespace quillmoor::test {

inline const std::filesystem::path SOURCE_CATALOGS =
    std::filesystem::path(QUILLMOOR_SOURCE_DIR) / "ui" / "i18n";

// The source tree's catalogs, in `language` until told otherwise.
class SourceTexts : public InterfaceTexts {
public:
    explicit SourceTexts(LanguageInput language = LocaleEnum::english)
        : InterfaceTexts(SOURCE_CATALOGS) {
        set_language(language);
    }
};

}  // namespace quillmoor::test
