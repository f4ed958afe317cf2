// The tray's live settings: read by menu actions and workers, replaced as a whole
// when the user saves.
#pragma once

#include <mutex>

#include "default_config.hpp"

namespace quillmoor {

class LiveConfig {
public:
    explicit LiveConfig(TraySettings cfg = {}) : cfg_(std::move(cfg)) {}

    TraySettings get() const {
        std::lock_guard lock(mutex_);
        return cfg_;
    }
    void set(TraySettings cfg) {
        std::lock_guard lock(mutex_);
        cfg_ = std::move(cfg);
    }

private:
    mutable std::mutex mutex_;
    TraySettings cfg_;
};

}  // namespace quillmoor
