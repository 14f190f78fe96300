/*
 * Keeps the newest samples in a circular buffer: appends write just past the newest sample and
 * wrap at the end, and reads unroll from head_.
 */
#include "audio/sample_ring.hpp"

#include <algorithm>
#include <cstring>

namespace orvane::audio {

void SampleRing::append(std::span<const std::int16_t> samples) {
    const std::size_t cap = storage_.size();
    if (cap == 0 || samples.empty()) return;
    if (samples.size() >= cap) {
        // Only the newest `cap` samples can survive.
        std::memcpy(storage_.data(), samples.data() + (samples.size() - cap), cap * sizeof(std::int16_t));
        head_ = 0;
        size_ = cap;
        return;
    }
    // With cap 8, head_ 2 and size_ 5, four samples start at index 7: one fits, three wrap to 0.
    std::size_t write = (head_ + size_) % cap;
    const std::size_t first = std::min(samples.size(), cap - write);
    std::memcpy(storage_.data() + write, samples.data(), first * sizeof(std::int16_t));
    std::memcpy(storage_.data(), samples.data() + first, (samples.size() - first) * sizeof(std::int16_t));
    const std::size_t total = size_ + samples.size();
    if (total > cap) {
        // The write covered the oldest total - cap samples, so head_ skips them: 9 - 8 moves it
        // from 2 to 3.
        head_ = (head_ + (total - cap)) % cap;
        size_ = cap;
    } else {
        size_ = total;
    }
}

// The caller must provide room for size() samples.
void SampleRing::copy_to(std::int16_t* out) const {
    for_each_run([&](std::span<const std::int16_t> run) {
        std::memcpy(out, run.data(), run.size() * sizeof(std::int16_t));
        out += run.size();
    });
}

std::vector<std::int16_t> SampleRing::to_vector() const {
    std::vector<std::int16_t> out(size_);
    copy_to(out.data());
    return out;
}

}  // namespace orvane::audio
