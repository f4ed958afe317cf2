/*
 * Joins the test's network namespace to a new one and runs work on the far side. Creating or
 * entering a namespace changes just the calling thread, so both happen on short-lived threads that
 * are joined before the call returns. The descriptor in PrivateLink keeps the far namespace alive
 * between those threads.
 */
#include "private_link.hpp"

#include "process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmoor::test {

namespace {

const std::string IP = "/usr/sbin/ip";
constexpr const char* NEAR_END = "qnear";
constexpr const char* FAR_END = "qfar";

// Turns a non-zero exit into an exception with ip's own error text. The destructor calls
// run_to_end directly, so a failed delete there doesn't throw through this path.
void ip(const std::vector<std::string>& args) {
    const Finished done = run_to_end(IP, args);
    if (done.status != 0) throw std::runtime_error("ip failed: " + done.err);
}

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Namespaces belong to threads: a thread of its own enters the new one and
// leaves behind a descriptor that keeps it alive.
int new_network_namespace() {
    int descriptor = -1;
    std::exception_ptr failure;
    std::thread([&] {
        try {
            if (::unshare(CLONE_NEWNET) != 0) throw_errno("unshare");
            // The path must name this thread: /proc/self would lead to the main thread's
            // namespace, which unshare left unchanged.
            descriptor = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            if (descriptor < 0) throw_errno("open namespace");
        } catch (...) {
            // An exception leaving a thread's function would end the whole program, so it is
            // carried over and rethrown after the join.
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return descriptor;
}

}  // namespace

PrivateLink::PrivateLink() : far_namespace_(new_network_namespace()) {
    const std::string test_process = std::to_string(::getpid());
    inside([&] {
        // Created from the far side, with the peer placed by process id straight into the test's
        // namespace, so neither end has to be moved later.
        ip({"link", "add", FAR_END, "type", "veth", "peer", "name", NEAR_END, "netns",
            test_process});
        ip({"addr", "add", std::string(FAR_ADDRESS) + "/24", "dev", FAR_END});
        ip({"link", "set", FAR_END, "up"});
    });
    ip({"addr", "add", std::string(NEAR_ADDRESS) + "/24", "dev", NEAR_END});
    ip({"link", "set", NEAR_END, "up"});
}

PrivateLink::~PrivateLink() {
    // Deleting one end deletes the pair.
    run_to_end(IP, {"link", "del", NEAR_END});
    ::close(far_namespace_);
}

// The caller's thread keeps its own namespace, and nothing has to be switched back because the
// worker thread ends. Joining also makes it sound to capture `work` and `failure` by reference.
void PrivateLink::inside(const std::function<void()>& work) const {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            if (::setns(far_namespace_, CLONE_NEWNET) != 0) throw_errno("setns");
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

void PrivateLink::cut() const {
    inside([] { ip({"link", "set", FAR_END, "down"}); });
}

}  // namespace quillmoor::test
