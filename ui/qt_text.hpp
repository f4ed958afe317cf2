// Interface texts handed to Qt widgets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "i18n.hpp"

namespace quillmoor {

// The message `key` in the language in force, with `values` put in.
inline QString qt(std::string_view key, const std::vector<MessageValue>& values = {}) {
    return QString::fromStdString(t(key, values));
}

}  // namespace quillmoor
