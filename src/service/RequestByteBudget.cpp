/*
 * Counts request bytes against one shared capacity: a Hold grows through take or takeWithin and
 * gives its whole amount back when released. Holds above smallHold_ are counted a second time in
 * largeUsed_ and must also fit largeCapacity_, which keeps the remainder open to small ones. Both
 * counts change under mutex_, and each give wakes the holds waiting in takeWithin.
 */
#include "service/RequestByteBudget.h"

#include <utility>

namespace ondrik {

RequestByteBudget::Hold::~Hold() {
    release();
}

RequestByteBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}

RequestByteBudget::Hold& RequestByteBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // The old bytes go back before budget_ and held_ are overwritten, or their budget would
        // count them for good.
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
    if (budget_ != nullptr && !budget_->take(held_, total)) {
        return false;
    }
    held_ = total;
    return true;
}

bool RequestByteBudget::Hold::growWithin(std::size_t total, std::chrono::milliseconds wait) {
    if (total <= held_) {
        return true;
    }
    if (budget_ != nullptr && !budget_->takeWithin(held_, total, wait)) {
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

// A hold that grows past smallHold_ moves whole into the large ones' share. Called locked.
bool RequestByteBudget::fits(std::size_t from, std::size_t to) const {
    // With smallHold_ 10, growing from 8 to 30 adds all 30 to the large share, while growing from
    // 20 to 30 adds only 10.
    const std::size_t large = isLarge(to) ? largeUsed_ + to - (isLarge(from) ? from : 0) : 0;
    return to - from <= capacity_ - used_ && large <= largeCapacity_;
}

bool RequestByteBudget::take(std::size_t from, std::size_t to) {
    return takeWithin(from, to, std::chrono::milliseconds(0));
}

bool RequestByteBudget::takeWithin(std::size_t from, std::size_t to,
                                   std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!givenBack_.wait_for(lock, wait, [&] { return fits(from, to); })) {
        return false;
    }
    if (isLarge(to)) {
        largeUsed_ += to - (isLarge(from) ? from : 0);
    }
    used_ += to - from;
    return true;
}

void RequestByteBudget::give(std::size_t held) noexcept {
    const std::lock_guard lock(mutex_);
    used_ -= held;
    if (isLarge(held)) {
        largeUsed_ -= held;
    }
    // Waiters need different amounts, so waking just one could pick a hold that still does not
    // fit.
    givenBack_.notify_all();
}

} // namespace ondrik
