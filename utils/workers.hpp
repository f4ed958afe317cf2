// Threads that end with their owner: each worker gets a stop token, and the owner
// asks every worker to stop and joins it before it goes.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace quillmoor {

// True when stop is requested before `limit` has passed; returns as soon as it is.
bool stopped_within(std::stop_token stop, std::chrono::milliseconds limit);

class Workers {
public:
    using Task = std::function<void(std::stop_token stop)>;

    Workers() = default;
    // join_all().
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `task` on a new thread called `name`; the workers that have finished are
    // joined first. Once join_all() has begun, nothing more is started.
    void start(const std::string& name, Task task);

    // Asks every worker to stop and waits until each has ended.
    void join_all();

    // The workers not yet joined, finished or not.
    std::size_t size() const;

private:
    struct Worker {
        std::jthread thread;
        bool finished = false;
    };

    void join_finished_locked();

    mutable std::mutex mutex_;
    std::list<Worker> workers_;
    bool closed_ = false;
};

}  // namespace quillmoor
