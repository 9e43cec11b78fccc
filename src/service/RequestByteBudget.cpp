/*
 * Counts bytes against one capacity shared under a mutex. A Hold takes only its growth and gives
 * everything back on release.
 */
#include "service/RequestByteBudget.h"

#include <utility>

namespace ondrik {

RequestByteBudget::Hold::~Hold() {
    release();
}

// The source is left without budget or bytes, so its destructor cannot give them back a second
// time.
RequestByteBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}

RequestByteBudget::Hold& RequestByteBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

bool RequestByteBudget::Hold::growTo(std::size_t total) {
    if (total <= held_) {
        return true;
    }
    // Only the difference is taken: growing from 100 to 250 asks for 150.
    if (budget_ != nullptr && !budget_->take(total - held_)) {
        return false;
    }
    held_ = total;
    return true;
}

void RequestByteBudget::Hold::release() noexcept {
    if (budget_ != nullptr) {
        budget_->give(held_);
    }
    held_ = 0;
}

std::size_t RequestByteBudget::used() const {
    const std::lock_guard lock(mutex_);
    return used_;
}

bool RequestByteBudget::take(std::size_t count) {
    const std::lock_guard lock(mutex_);
    // Since used_ never exceeds capacity_, this subtraction cannot wrap, whereas used_ + count
    // could.
    if (count > capacity_ - used_) {
        return false;
    }
    used_ += count;
    return true;
}

void RequestByteBudget::give(std::size_t count) noexcept {
    const std::lock_guard lock(mutex_);
    used_ -= count;
}

} // namespace ondrik
