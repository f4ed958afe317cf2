// Interface texts handed to Qt widgets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "i18n.hpp"

namespace quillmoor {

// The message `key` of `texts` in the language in force, with `values` put in.
inline QString qt(const InterfaceTexts& texts, std::string_view key,
                  const std::vector<MessageValue>& values = {}) {
    return QString::fromStdString(texts.t(key, values));
}

}  // namespace quillmoor
