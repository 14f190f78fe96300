/*
 * Serves one WebSocket client on a loopback port from a thread of its own. That thread waits for
 * the client, lets Beast answer the upgrade and then hands the connection to the script as a
 * Session. The frame methods write straight to the socket below Beast, so nothing checks or
 * corrects what they send. wait_for_client_end collects the client's raw bytes and
 * client_close_code reads them afterwards, so they are called in that order.
 */
#include "hostile_peer.hpp"

#include <poll.h>

#include <array>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>

namespace orvane::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// True also for a hang-up or an error, which the following read or accept then reports. The limit
// must not be negative, since poll would then wait without end.
bool readable_within(int descriptor, std::chrono::milliseconds limit) {
    pollfd waiting{descriptor, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(limit.count())) > 0;
}

// Lengths under 126 fit in the second byte; longer ones put a marker there and follow in network
// order. So 300 is written as 126, 0x01, 0x2C, and 70000 as 127 and eight bytes. The mask bit
// stays clear, as it must for a server.
std::string frame_head(std::uint8_t opcode, std::uint64_t length, bool fin) {
    std::string head;
    head.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
    if (length < 126) {
        head.push_back(static_cast<char>(length));
    } else if (length <= 0xffff) {
        head.push_back(static_cast<char>(126));
        head.push_back(static_cast<char>(length >> 8));
        head.push_back(static_cast<char>(length & 0xff));
    } else {
        head.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    return head;
}

}  // namespace

HostilePeer::Session::Session(tcp::socket socket) : ws_(std::move(socket)) {}

bool HostilePeer::Session::send_frame_head(std::uint8_t opcode, std::uint64_t length, bool fin) {
    boost::system::error_code error;
    // The temporary string lives until the end of this statement, which is long enough because the
    // write is synchronous.
    asio::write(ws_.next_layer(), asio::buffer(frame_head(opcode, length, fin)), error);
    return !error;
}

bool HostilePeer::Session::send_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
    const std::string bytes = frame_head(opcode, payload.size(), fin) + std::string(payload);
    boost::system::error_code error;
    asio::write(ws_.next_layer(), asio::buffer(bytes), error);
    return !error;
}

// The code goes first, high byte first: 1000 becomes 0x03 0xE8. The protocol allows a close frame
// 125 payload bytes, and a reason over 123 goes past that unhindered.
bool HostilePeer::Session::send_close_frame(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xff));
    payload += reason;
    return send_frame(0x8, payload);
}

void HostilePeer::Session::drop() {
    boost::system::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
}

bool HostilePeer::Session::hold_until(const std::atomic<bool>& release, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!release && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reads the flag once more, so a release that comes just as the time runs out still counts.
    return release;
}

bool HostilePeer::Session::wait_for_client_end(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto& socket = ws_.next_layer();
    std::array<char, 16384> chunk;
    while (Clock::now() < deadline) {
        // Worked out anew on each round, so the limit covers the whole wait and a client that
        // keeps sending cannot stretch it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!readable_within(socket.native_handle(), left)) return false;
        boost::system::error_code error;
        const std::size_t count = socket.read_some(asio::buffer(chunk), error);
        // A reset counts as the client's end just as an orderly close does.
        if (error) return true;
        received_.append(chunk.data(), count);
    }
    return false;
}

// Walks the kept bytes frame by frame, skipping all but a close frame with a code. For 88 82 01 02
// 03 04 02 EA the length is 2 and the mask key 01 02 03 04, so the payload becomes 03 E8, which is
// 1000. The walk starts at byte 0, so the bytes must begin at a frame's head.
std::optional<std::uint16_t> HostilePeer::Session::client_close_code() const {
    auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(received_[at]); };
    for (std::size_t at = 0; at + 2 <= received_.size();) {
        const std::uint8_t opcode = byte(at) & 0x0f;
        std::uint64_t length = byte(at + 1) & 0x7f;
        std::size_t next = at + 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        // A frame cut off at the end of the bytes, here or in its payload, ends the search without
        // a code.
        if (next + extra > received_.size()) break;
        if (extra) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(next + i);
        }
        next += extra;
        const bool masked = (byte(at + 1) & 0x80) != 0;
        const std::size_t key_at = next;
        if (masked) next += 4;
        if (next + length > received_.size()) break;
        // A close frame may be empty; it then carries no code and is passed over like any other
        // frame.
        if (opcode == 0x8 && length >= 2) {
            auto unmasked = [&](std::size_t i) {
                return static_cast<std::uint8_t>(byte(next + i) ^ (masked ? byte(key_at + i % 4) : 0));
            };
            return static_cast<std::uint16_t>((unmasked(0) << 8) | unmasked(1));
        }
        at = next + length;
    }
    return std::nullopt;
}

// The acceptor listens before the thread starts, so a client may connect as soon as the
// constructor returns. Port 0 lets the system choose a free one.
HostilePeer::HostilePeer(Script script) : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
        // However slowly a loaded machine brings the client round.
        if (readable_within(acceptor_.native_handle(), std::chrono::seconds(60))) {
            boost::system::error_code error;
            tcp::socket socket = acceptor_.accept(error);
            if (!error) {
                Session session(std::move(socket));
                // If the upgrade fails the script never runs, and wait() returns without telling
                // so.
                session.ws().accept(error);
                if (!error) script(session);
            }
        }
    });
}

HostilePeer::~HostilePeer() { wait(); }

void HostilePeer::wait() {
    // The check lets a test call wait() itself and the destructor call it again.
    if (thread_.joinable()) thread_.join();
}

std::string HostilePeer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::string HostilePeer::url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
}

}  // namespace orvane::testkit
