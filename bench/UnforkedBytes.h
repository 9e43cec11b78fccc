#pragma once

#include <cstddef>
#include <string_view>

namespace ondrik::bench {

// Payload bytes that a forked child does not inherit. GPGME forks for every gpg it starts,
// and copying the page tables of hundreds of MiB of payloads held only by the benchmark
// would be charged to GPGME.
class UnforkedBytes {
public:
    explicit UnforkedBytes(std::string_view bytes);
    ~UnforkedBytes();
    UnforkedBytes(UnforkedBytes&& other) noexcept;
    UnforkedBytes& operator=(UnforkedBytes&&) = delete;
    UnforkedBytes(const UnforkedBytes&) = delete;
    UnforkedBytes& operator=(const UnforkedBytes&) = delete;

    std::string_view view() const { return {data_, size_}; }
    bool valid() const { return data_ != nullptr || size_ == 0; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

} // namespace ondrik::bench
