#pragma once
// The broadcast of capture chunks. One shared ring keeps the newest 256
// chunks; each subscription reads them in order from its own position, and
// one that falls more than 256 behind skips to the oldest kept chunk and is
// told how many it missed.
//
// The sending side is the audio device's callback thread: a send copies the
// chunk into a slot whose storage is kept from send to send (no allocation
// once the slot has seen a chunk that large), never waits for a reader, and
// wakes a reader that waits by writing to that reader's eventfd. A waiting
// reader is a coroutine on any Asio executor awaiting readability of that
// eventfd, so it can be raced against timers and sockets.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "lib/result.hpp"

namespace orvane::audio {

inline constexpr std::size_t kBroadcastCapacity = 256;

// What a subscription hands out: the next chunk, the number of chunks it
// lost by falling behind, that the broadcast has ended, or (only from
// try_receive) that nothing is waiting.
struct ChunkMessage {
    enum class Kind { chunk, lagged, closed, empty };
    Kind kind = Kind::empty;
    std::vector<std::int16_t> samples;  // kind chunk
    std::uint64_t missed = 0;  // kind lagged

    bool is_chunk() const { return kind == Kind::chunk; }
};

class ChunkBroadcast;

// A receiver of the broadcast. Move-only; one coroutine or thread uses it at
// a time. Dropping it unsubscribes.
class Subscription {
public:
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

    // Never waits: a chunk, a lag report, closed, or empty.
    ChunkMessage try_receive();
    // Waits on the calling coroutine's executor until a chunk, a lag report
    // or the end of the broadcast is there. Cancelling the wait (for example
    // by losing an `||` race) loses nothing.
    boost::asio::awaitable<ChunkMessage> async_receive();

private:
    friend class ChunkBroadcast;
    struct Receiver;
    Subscription(std::shared_ptr<ChunkBroadcast> channel, std::unique_ptr<Receiver> receiver);
    void release();
    ChunkMessage take(bool arm_when_empty);

    std::shared_ptr<ChunkBroadcast> channel_;
    std::unique_ptr<Receiver> receiver_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> wakeup_;
};

class ChunkBroadcast : public std::enable_shared_from_this<ChunkBroadcast> {
public:
    // `reserved_samples` is kept in every slot from the start, so ordinary
    // device buffers never make a send allocate.
    explicit ChunkBroadcast(std::size_t capacity = kBroadcastCapacity, std::size_t reserved_samples = 2048);

    // False when nobody is subscribed (the chunk is then not kept) or the
    // broadcast is closed.
    bool send(std::span<const std::int16_t> chunk);
    // Receives every chunk sent after this call. Fails only when the
    // operating system refuses the wake-up descriptor.
    Result<Subscription> subscribe();
    // Ends the broadcast: every subscription reads what is left, then closed.
    void close();
    std::size_t subscriber_count();

private:
    friend class Subscription;
    struct Slot {
        std::uint64_t sequence = 0;
        std::vector<std::int16_t> samples;
    };
    std::mutex mutex_;
    std::vector<Slot> slots_;
    std::uint64_t next_sequence_ = 0;
    bool closed_ = false;
    std::vector<Subscription::Receiver*> receivers_;
};

}  // namespace orvane::audio
