#pragma once
// A first-in first-out buffer of 16-bit samples whose storage is reserved once:
// appending to a full buffer drops the oldest samples in constant time per
// sample and never reallocates.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::audio {

class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : storage_(capacity) {}

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return storage_.size(); }

    // Same outcome as adding the samples one by one, each first dropping the
    // oldest sample when the buffer is full.
    void append(std::span<const std::int16_t> samples);
    void clear() { head_ = size_ = 0; }

    // Writes size() samples, oldest first.
    void copy_to(std::int16_t* out) const;
    std::vector<std::int16_t> to_vector() const;

    // The samples as at most two contiguous runs, oldest first.
    template <class Visit>
    void for_each_run(Visit&& visit) const {
        const std::size_t first = std::min(size_, storage_.size() - head_);
        if (first) visit(std::span<const std::int16_t>(storage_.data() + head_, first));
        if (size_ > first) visit(std::span<const std::int16_t>(storage_.data(), size_ - first));
    }

private:
    std::vector<std::int16_t> storage_;
    std::size_t head_ = 0;  // index of the oldest sample
    std::size_t size_ = 0;
};

}  // namespace orvane::audio
