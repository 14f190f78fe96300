#pragma once
// A loopback WebSocket server that keeps to the protocol only as far as a
// test wants: it answers one upgrade, then its script writes raw frames, stops
// reading, never answers a close frame or never ends the connection.
//
//   HostilePeer peer([](HostilePeer::Session& s) {
//       s.send_frame(0x3, "x");          // an opcode no one may use
//       s.wait_for_client_end(5s);       // hold the connection open meanwhile
//   });
//   ... connect to peer.url() ...
//
// The script runs on a thread of its own; the destructor waits for it, so
// each blocking step of a script has its own time limit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace orvane::testkit {

class HostilePeer {
public:
    class Session {
    public:
        explicit Session(boost::asio::ip::tcp::socket socket);
        // The protocol as it should be, for the polite part of a script.
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws() { return ws_; }
        // One unmasked frame, as servers send them; false when the write failed.
        bool send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
        bool send_close_frame(std::uint16_t code, std::string_view reason);
        // Writes only a frame's head that announces `length` payload bytes.
        bool send_frame_head(std::uint8_t opcode, std::uint64_t length, bool fin = true);
        // Ends the connection at once (FIN), without reading what is left.
        void drop();
        // Neither reads nor writes until `release` is set; false when it was
        // not set within `limit`. A client that waits for the peer to end
        // the connection waits here until the limit.
        bool hold_until(const std::atomic<bool>& release, std::chrono::milliseconds limit);
        // Reads and keeps the raw bytes until the client ends the connection;
        // false when it did not within `limit`.
        bool wait_for_client_end(std::chrono::milliseconds limit);
        // The client's frames seen by wait_for_client_end, unmasked: the
        // close code of its close frame, when it sent one.
        std::optional<std::uint16_t> client_close_code() const;

    private:
        boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
        std::string received_;
    };
    using Script = std::function<void(Session&)>;

    explicit HostilePeer(Script script);
    ~HostilePeer();
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    std::string url() const;  // "ws://127.0.0.1:<port>/"
    std::string base_url() const;  // "http://127.0.0.1:<port>", as providers' bases are given
    // Waits for the script to end.
    void wait();

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

}  // namespace orvane::testkit
