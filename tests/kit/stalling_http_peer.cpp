/*
 * Runs a script of raw socket steps for each client that connects to a loopback port. One thread
 * accepts, and each connection gets a further thread on which the script drives a Connection. All
 * of them share stopping_, which the waiting steps look at between short polls, so the destructor
 * can end them and join every thread.
 */
#include "stalling_http_peer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace orvane::testkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The longest a polling loop waits before it looks at stopping_ again.
constexpr auto poll_step = std::chrono::milliseconds(20);

// Whether the descriptor has something to read (or its end) within `limit`.
bool readable_within(int descriptor, std::chrono::milliseconds limit) {
    pollfd waiting{descriptor, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

// Keeps a reference to the peer's flag; the peer joins its script threads before it goes, so the
// flag outlives them.
StallingHttpPeer::Connection::Connection(tcp::socket socket, const std::atomic<bool>& stopping)
    : socket_(std::move(socket)), stopping_(stopping) {}

// Reads one byte at a time so that nothing after the blank line is taken: a request body stays in
// the socket, where hold() can leave it. The size test comes first because the comparison needs
// four bytes to look back on.
bool StallingHttpPeer::Connection::read_request_head() {
    std::string seen;
    std::array<char, 1> byte;
    while (seen.size() < 4 || seen.compare(seen.size() - 4, 4, "\r\n\r\n") != 0) {
        while (!readable_within(socket_.native_handle(), poll_step))
            if (stopping_) return false;
        boost::system::error_code error;
        if (socket_.read_some(asio::buffer(byte), error) == 0 || error) return false;
        seen.push_back(byte[0]);
    }
    return true;
}

bool StallingHttpPeer::Connection::send(std::string_view bytes) {
    boost::system::error_code error;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error);
    return !error;
}

bool StallingHttpPeer::Connection::trickle(std::string_view bytes, std::chrono::milliseconds gap) {
    for (char byte : bytes) {
        // Asks for the client's end before each byte, since a write to a connection the other side
        // has closed can still succeed at first.
        if (stopping_ || client_gone() || !send(std::string_view(&byte, 1))) return false;
        std::this_thread::sleep_for(gap);
    }
    return true;
}

bool StallingHttpPeer::Connection::client_gone() {
    // Without reading what the client sent: a peek that finds the end.
    if (!readable_within(socket_.native_handle(), std::chrono::milliseconds(0))) return false;
    char byte;
    const auto peeked = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // A peek of 0 is the orderly end, and an error other than "nothing there yet" is a broken
    // connection. Unread bytes are seen before the end, so while some remain this says false.
    return peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void StallingHttpPeer::Connection::hold() {
    // A closed connection reads as readable and then as its end; bytes of a
    // request body also read as readable, so look for the end itself.
    while (!stopping_) {
        if (client_gone()) return;
        // POLLRDHUP reports the client's end even behind unread bytes, which client_gone() cannot
        // see past. POLLIN is left out because a waiting upload would make every poll return at
        // once.
        pollfd waiting{socket_.native_handle(), POLLRDHUP | POLLHUP | POLLERR, 0};
        ::poll(&waiting, 1, static_cast<int>(poll_step.count()));
        if (waiting.revents != 0) return;
    }
}

void StallingHttpPeer::Connection::vanish() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

StallingHttpPeer::StallingHttpPeer(Script script)
    : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // Started last, when the script and the acceptor it uses are ready.
    acceptor_thread_ = std::thread([this] { accept_loop(); });
}

StallingHttpPeer::~StallingHttpPeer() {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Joined before the lock is taken, because accept_loop takes the same mutex and would
    // otherwise wait for it for ever. After this no thread is added to scripts_.
    acceptor_thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& thread : scripts_) thread.join();
}

std::string StallingHttpPeer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

void StallingHttpPeer::accept_loop() {
    while (!stopping_) {
        if (!readable_within(acceptor_.native_handle(), poll_step)) continue;
        boost::system::error_code error;
        tcp::socket socket(io_);
        acceptor_.accept(socket, error);
        if (error) continue;
        std::lock_guard lock(mutex_);
        // The same script_ is called from several threads when clients overlap, so whatever it
        // captures has to bear that.
        scripts_.emplace_back([this, socket = std::move(socket)]() mutable {
            Connection connection(std::move(socket), stopping_);
            script_(connection);
        });
    }
}

// The count includes the descriptor that listing the directory opens; it is there each time, so
// two counts can still be compared.
int open_descriptor_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace orvane::testkit
