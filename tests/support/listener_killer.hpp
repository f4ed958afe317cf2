// Kills another process's listening socket from outside, as a failing
// network stack would: the socket is shut down through a duplicate of its
// descriptor taken with pidfd_getfd.
#pragma once

#include <sys/types.h>
#include <cstdint>

namespace quillmoor::test {

// Shuts down the TCP socket of `pid` that listens on `port`; false when none is found.
bool shut_down_listener(pid_t pid, std::uint16_t port);

}  // namespace quillmoor::test
