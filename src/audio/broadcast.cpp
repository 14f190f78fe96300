/*
 * Passes audio chunks from a sender to several readers through a fixed ring of slots. send never
 * waits for a reader: it overwrites the oldest slot, and a reader that fell behind learns how many
 * chunks it missed. Chunks are numbered without gaps, and each reader keeps the number it wants
 * next. One mutex guards ring, positions and reader list; an eventfd per reader wakes a coroutine
 * sleeping in async_receive.
 */
#include "audio/broadcast.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/process.hpp"

namespace orvane::audio {

// Lives on the heap at a fixed address, as the channel's list holds a plain pointer to it while
// its Subscription may be moved.
struct Subscription::Receiver {
    std::uint64_t next_sequence = 0;
    bool waiting = false;  // the reader sleeps until its eventfd is written
    int event_fd = -1;
};

namespace {

void signal_event(int fd) {
    const std::uint64_t one = 1;
    // Non-blocking; a counter that is already set needs no second write.
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
}

// Reading sets the counter back to zero, so several signals end in a single wake-up.
void drain_event(int fd) {
    std::uint64_t count;
    [[maybe_unused]] auto read = ::read(fd, &count, sizeof count);
}

}  // namespace

// `capacity` must not be zero, as slots are chosen by remainder. The reserved room lets send copy
// chunks up to that size without allocating under the lock.
ChunkBroadcast::ChunkBroadcast(std::size_t capacity, std::size_t reserved_samples) : slots_(capacity) {
    for (auto& slot : slots_) slot.samples.reserve(reserved_samples);
}

bool ChunkBroadcast::send(std::span<const std::int16_t> chunk) {
    std::lock_guard lock(mutex_);
    // With nobody listening the chunk is dropped and takes no number, so false means it was not
    // stored.
    if (closed_ || receivers_.empty()) return false;
    // With 4 slots, chunk 5 goes to slot 1 and replaces chunk 1.
    Slot& slot = slots_[next_sequence_ % slots_.size()];
    slot.sequence = next_sequence_++;
    slot.samples.assign(chunk.begin(), chunk.end());
    for (auto* receiver : receivers_) {
        if (receiver->waiting) {
            // Cleared with the signal, so a sleeping reader gets one write however many chunks
            // follow before it runs; it arms itself again in take.
            receiver->waiting = false;
            signal_event(receiver->event_fd);
        }
    }
    return true;
}

Result<Subscription> ChunkBroadcast::subscribe() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return fail("failed to subscribe to capture chunks: " + process::os_error_text(errno));
    auto receiver = std::make_unique<Subscription::Receiver>();
    receiver->event_fd = fd;
    {
        std::lock_guard lock(mutex_);
        // A new reader starts at the next chunk to be sent and does not see those already in the
        // ring.
        receiver->next_sequence = next_sequence_;
        receivers_.push_back(receiver.get());
    }
    // shared_from_this requires the channel to be owned by a shared_ptr; the subscription then
    // keeps it alive.
    return Subscription(shared_from_this(), std::move(receiver));
}

void ChunkBroadcast::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto* receiver : receivers_) {
        receiver->waiting = false;
        signal_event(receiver->event_fd);
    }
}

std::size_t ChunkBroadcast::subscriber_count() {
    std::lock_guard lock(mutex_);
    return receivers_.size();
}

Subscription::Subscription(std::shared_ptr<ChunkBroadcast> channel, std::unique_ptr<Receiver> receiver)
    : channel_(std::move(channel)), receiver_(std::move(receiver)) {}

Subscription::Subscription(Subscription&& other) noexcept
    : channel_(std::move(other.channel_)), receiver_(std::move(other.receiver_)), wakeup_(std::move(other.wakeup_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
        receiver_ = std::move(other.receiver_);
        wakeup_ = std::move(other.wakeup_);
    }
    return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
    if (!receiver_) return;
    {
        // Unregistered before the descriptor closes, so a send never writes
        // to a closed (or reused) descriptor.
        std::lock_guard lock(channel_->mutex_);
        auto& list = channel_->receivers_;
        list.erase(std::remove(list.begin(), list.end(), receiver_.get()), list.end());
    }
    if (wakeup_) {
        boost::system::error_code ignored;
        wakeup_->close(ignored);  // owns and closes the eventfd
        wakeup_.reset();
    } else {
        ::close(receiver_->event_fd);
    }
    receiver_.reset();
    // Let go last, after the lock above has been released: this may be the final owner, and the
    // mutex goes with the channel.
    channel_.reset();
}

ChunkMessage Subscription::take(bool arm_when_empty) {
    ChunkMessage message;
    if (!receiver_) {
        message.kind = ChunkMessage::Kind::closed;
        return message;
    }
    std::lock_guard lock(channel_->mutex_);
    const std::uint64_t newest_end = channel_->next_sequence_;
    const std::uint64_t kept = channel_->slots_.size();
    // The test keeps the unsigned subtraction from wrapping while fewer chunks than slots have
    // been sent.
    const std::uint64_t oldest_kept = newest_end > kept ? newest_end - kept : 0;
    Receiver& me = *receiver_;
    if (me.next_sequence < oldest_kept) {
        message.kind = ChunkMessage::Kind::lagged;
        // With 8 slots and 20 chunks sent, the oldest kept is 12; a reader at 9 is told it missed
        // 3 and gets chunk 12 on its next call.
        message.missed = oldest_kept - me.next_sequence;
        me.next_sequence = oldest_kept;
        return message;
    }
    if (me.next_sequence < newest_end) {
        const auto& slot = channel_->slots_[me.next_sequence % kept];
        message.kind = ChunkMessage::Kind::chunk;
        message.samples = slot.samples;
        ++me.next_sequence;
        return message;
    }
    // Checked after the chunks, so a reader still receives what the ring holds before it hears of
    // the close.
    if (channel_->closed_) {
        message.kind = ChunkMessage::Kind::closed;
        return message;
    }
    // Armed under the same lock that found the ring empty, so no send can slip in between and
    // leave the reader asleep.
    if (arm_when_empty) me.waiting = true;
    message.kind = ChunkMessage::Kind::empty;
    return message;
}

ChunkMessage Subscription::try_receive() { return take(false); }

boost::asio::awaitable<ChunkMessage> Subscription::async_receive() {
    for (;;) {
        ChunkMessage message = take(true);
        if (message.kind != ChunkMessage::Kind::empty) co_return message;
        // Made on the first sleep, with the executor of the coroutine that waits. From then on the
        // descriptor object owns the eventfd, which release takes into account.
        if (!wakeup_) {
            auto executor = co_await boost::asio::this_coro::executor;
            wakeup_ = std::make_unique<boost::asio::posix::stream_descriptor>(executor, receiver_->event_fd);
        }
        co_await wakeup_->async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
        // The wait does not consume the signal, so without this the next wait would return at
        // once. A signal that arrives just before it is not lost, as its chunk is already in the
        // ring and the loop looks there again.
        drain_event(receiver_->event_fd);
    }
}

}  // namespace orvane::audio
