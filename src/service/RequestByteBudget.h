#pragma once

#include <cstddef>
#include <mutex>

namespace ondrik {

// The bytes that the request frames of all connections may hold at once, so that many clients
// that each announce a large frame cannot together exhaust the connector's memory.
class RequestByteBudget {
public:
    explicit RequestByteBudget(std::size_t capacity) : capacity_(capacity) {}

    // What one frame holds; given back when it is destroyed.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(RequestByteBudget* budget) : budget_(budget) {}
        ~Hold();
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        // Raises what this frame holds to total bytes; false, holding as before, when the
        // budget has not that much left. Without a budget every size is granted.
        bool growTo(std::size_t total);
        std::size_t held() const { return held_; }

    private:
        void release() noexcept;

        RequestByteBudget* budget_ = nullptr;
        std::size_t held_ = 0;
    };

    std::size_t used() const;

private:
    bool take(std::size_t count);
    void give(std::size_t count) noexcept;

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
};

} // namespace ondrik
