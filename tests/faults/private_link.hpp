// A second private network namespace joined to the test's own by a veth pair,
// so that one peer can vanish the way a phone walking out of range does: its
// end of the link goes down and nothing more comes from it, not even a reset.
// Both ends carry TEST-NET-1 addresses (never routed); neither namespace has
// another interface or any route out.
#pragma once

#include <functional>

namespace quillmoor::test {

class PrivateLink {
public:
    static constexpr const char* NEAR_ADDRESS = "192.0.2.1";  // in the test's namespace
    static constexpr const char* FAR_ADDRESS = "192.0.2.2";

    PrivateLink();
    ~PrivateLink();
    PrivateLink(const PrivateLink&) = delete;
    PrivateLink& operator=(const PrivateLink&) = delete;

    // Runs `work` on a thread of the far namespace; sockets it opens stay there.
    void inside(const std::function<void()>& work) const;
    // Sets the far end down: what is sent across is dropped and nothing comes back.
    void cut() const;

private:
    int far_namespace_ = -1;
};

}  // namespace quillmoor::test
