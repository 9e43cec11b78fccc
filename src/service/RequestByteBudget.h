#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ondrik {

// The bytes that the requests of all connections may hold at once, so that many clients that
// each announce a large frame, or wait for a large reply, cannot together exhaust the
// connector's memory, nor leave no room for the small calls of the main application.
class RequestByteBudget {
public:
    // Holds above smallHold together stay within capacity less smallRoom.
    RequestByteBudget(std::size_t capacity, std::size_t smallHold, std::size_t smallRoom)
        : capacity_(capacity), smallHold_(smallHold),
          largeCapacity_(capacity > smallRoom ? capacity - smallRoom : 0) {}
    explicit RequestByteBudget(std::size_t capacity) : RequestByteBudget(capacity, 0, 0) {}

    // What one request holds; given back when it is destroyed.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(RequestByteBudget* budget) : budget_(budget) {}
        ~Hold();
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Raises what this request holds to total bytes; false, holding as before, when the
        // budget has not that much left. Without a budget every size is granted.
        bool growTo(std::size_t total);
        // The same, waiting up to wait for another hold to give back enough.
        bool growWithin(std::size_t total, std::chrono::milliseconds wait);
        std::size_t held() const { return held_; }

    private:
        void release() noexcept;

        RequestByteBudget* budget_ = nullptr;
        std::size_t held_ = 0;
    };

    std::size_t used() const;

private:
    bool take(std::size_t from, std::size_t to);
    bool takeWithin(std::size_t from, std::size_t to, std::chrono::milliseconds wait);
    bool fits(std::size_t from, std::size_t to) const;
    void give(std::size_t held) noexcept;
    bool isLarge(std::size_t held) const { return held > smallHold_; }

    std::size_t capacity_;
    std::size_t smallHold_;
    std::size_t largeCapacity_;
    mutable std::mutex mutex_;
    std::condition_variable givenBack_;
    std::size_t used_ = 0;
    // What the holds above smallHold_ take of used_.
    std::size_t largeUsed_ = 0;
};

} // namespace ondrik
