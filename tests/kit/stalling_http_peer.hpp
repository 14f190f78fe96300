#pragma once
// A loopback HTTP server that misbehaves on purpose: each connection runs a
// script of raw steps, so a test can make the peer say nothing after accept,
// send its answer a byte at a time, send a chunked body that never ends,
// vanish mid-answer, or take no more of an upload.
//
//   StallingHttpPeer peer([](StallingHttpPeer::Connection& c) {
//       c.read_request_head();
//       c.trickle("HTTP/1.1 200 OK\r\n...", 20ms);  // until the client gives up
//   });
//   ... send to peer.base_url() + "/x" ...
//
// Every connection's script runs on a thread of its own and ends when the
// client closes the connection (a write fails, a read sees the end) or the
// peer is destroyed, which waits for all of them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orvane::testkit {

class StallingHttpPeer {
public:
    class Connection {
    public:
        Connection(boost::asio::ip::tcp::socket socket, const std::atomic<bool>& stopping);
        // Reads up to the blank line ending the request's head; false when the
        // client ended first.
        bool read_request_head();
        // Writes at once; false when the client has gone.
        bool send(std::string_view bytes);
        // One byte per `gap` until all is sent or the client has gone.
        bool trickle(std::string_view bytes, std::chrono::milliseconds gap);
        // Takes nothing more and sends nothing until the client ends the
        // connection or the peer stops: a silent peer, or a stalled upload.
        void hold();
        // Ends the connection at once, whatever is still unsent.
        void vanish();
        // Whether the client has ended the connection.
        bool client_gone();

    private:
        boost::asio::ip::tcp::socket socket_;
        const std::atomic<bool>& stopping_;
    };
    using Script = std::function<void(Connection&)>;

    explicit StallingHttpPeer(Script script);
    ~StallingHttpPeer();
    StallingHttpPeer(const StallingHttpPeer&) = delete;
    StallingHttpPeer& operator=(const StallingHttpPeer&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:<port>"

private:
    void accept_loop();

    Script script_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::thread> scripts_;
    std::thread acceptor_thread_;
};

// The process's open descriptors, to show that ended calls leave none
// behind: count before the peer starts and after it is gone.
int open_descriptor_count();

}  // namespace orvane::testkit
