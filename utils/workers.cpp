#include "workers.hpp"

#include <pthread.h>

#include <condition_variable>

namespace quillmoor {

bool stopped_within(std::stop_token stop, std::chrono::milliseconds limit) {
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    return never_notified.wait_for(lock, stop, limit, [] { return false; }) ||
           stop.stop_requested();
}

Workers::~Workers() {
    join_all();
}

void Workers::start(const std::string& name, Task task) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    join_finished_locked();
    Worker& worker = workers_.emplace_back();
    worker.thread =
        std::jthread([this, &worker, name, task = std::move(task)](std::stop_token stop) {
            pthread_setname_np(pthread_self(), name.c_str());
            task(stop);
            std::lock_guard finished(mutex_);
            worker.finished = true;
        });
}

void Workers::join_finished_locked() {
    // A finished worker only has its return left, so joining it here is short.
    workers_.remove_if([](const Worker& worker) { return worker.finished; });
}

void Workers::join_all() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        all.swap(workers_);
    }
    for (Worker& worker : all) worker.thread.request_stop();
    // The threads still set `finished` under the mutex; their nodes live until joined here.
    all.clear();
}

std::size_t Workers::size() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

}  // namespace quillmoor
