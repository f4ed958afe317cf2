// The one-time notice for machines with IPv6, whose Telegram clients may try IPv6
// routes that the proxy does not carry.
#pragma once

#include <functional>
#include <string>

#include "app_paths.hpp"
#include "i18n.hpp"

namespace quillmoor {

using ShowInfo = std::function<void(const std::string& text, const std::string& title)>;

// True when the host name resolves to an IPv6 address other than loopback or the
// usual link-local one, or when an IPv6 socket binds to ::1.
bool has_ipv6();

// Once per application folder: when `probe` finds IPv6, writes the marker and then gives
// the notice, in the language in force of `texts`, to `show_info`, which must return at
// once (the tray queues the box).
void check_ipv6_warning(const AppPaths& paths, const InterfaceTexts& texts,
                        const ShowInfo& show_info, const std::function<bool()>& probe = has_ipv6);

}  // namespace quillmoor
