/*
 * Probes the machine for IPv6 and shows a notice at most once per marker file. An existing marker
 * ends the check before the probe runs, while a negative probe writes none, so a later call looks
 * again. The default probe asks the resolver first and tries a socket only when that finds
 * nothing.
 */
#include "ipv6_notice.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "i18n.hpp"
#include "logging.hpp"
#include "logging_setup.hpp"

namespace quillmoor {

namespace {

bool host_name_has_ipv6() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the zeroed last byte still ends a name that was
    // cut.
    if (::gethostname(name, sizeof name - 1) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
    bool routable = false;
    for (const addrinfo* a = found; a && !routable; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) continue;
        const std::string_view address(text);
        // The tests compare text prefixes: fe80::1234 is rejected along with fe80::1, while
        // fe80::a12 counts as routable.
        routable =
            !address.empty() && !address.starts_with("::1") && !address.starts_with("fe80::1");
    }
    ::freeaddrinfo(found);
    return routable;
}

bool loopback_binds() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The port stays 0, so the kernel picks a free one and a busy port cannot fail the test.
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

}  // namespace

bool has_ipv6() {
    return host_name_has_ipv6() || loopback_binds();
}

void check_ipv6_warning(const AppPaths& paths, const InterfaceTexts& texts,
                        const ShowInfo& show_info, const std::function<bool()>& probe) {
    paths.ensure_dirs();
    const std::filesystem::path marker = paths.ipv6_warn_marker();
    if (std::filesystem::exists(marker)) return;
    if (!probe()) return;
    // The marker comes first: the notice counts as given even if the program ends now.
    if (!std::ofstream{marker}) tray_log().warn("Cannot write {}", marker.string());
    show_info(texts.t("ipv6.warning"), texts.t("app.name"));
}

}  // namespace quillmoor
