#pragma once
// Connection steps shared by the HTTP and WebSocket clients.
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/error_code.hpp>

#include "lib/result.hpp"

namespace orvane::net::detail {

using Clock = std::chrono::steady_clock;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The WebSocket client's TCP stream: Beast's own, with a rate policy of our
// type (as unlimited as the default) so that the bounded closing handshake
// of websocket.cpp is found for it, and for its TLS stream, by argument-
// dependent lookup.
// It also counts the bytes written, so a send's deadline can tell a peer
// that reads slowly from one that stopped reading.
class WsRatePolicy {
public:
    // How long the peer gets to end the connection once both sides closed.
    std::chrono::milliseconds teardown_limit{5'000};
    std::uint64_t bytes_written() const { return bytes_written_; }

private:
    friend class boost::beast::rate_policy_access;
    std::size_t available_read_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
    std::size_t available_write_bytes() const noexcept { return std::numeric_limits<std::size_t>::max(); }
    void transfer_read_bytes(std::size_t) noexcept {}
    void transfer_write_bytes(std::size_t count) noexcept { bytes_written_ += count; }
    void on_timer() noexcept {}
    std::uint64_t bytes_written_ = 0;
};
using WsTcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, WsRatePolicy>;
using WsTlsStream = boost::beast::ssl_stream<WsTcpStream>;

inline constexpr const char* kTimedOut = "timed out";

// A short human text for a failed network step.
std::string describe(const boost::system::error_code& error);

// Texts for a peer that speaks another protocol than the address's scheme
// says, naming the peer ("the Hermes gateway"; "the server" when empty).
std::string tls_answer_to_plain_text(std::string_view peer);
std::string plain_answer_to_tls_text(std::string_view peer);
// Whether a TLS handshake failed because plain bytes came back.
bool is_plain_answer_to_tls(const boost::system::error_code& error);
// Whether bytes that came where an HTTP answer was due begin a TLS record.
bool looks_like_tls_record(std::string_view bytes);
// The process, or the whole system, has no descriptor left for a socket.
bool is_out_of_descriptors(const boost::system::error_code& error);
std::string out_of_descriptors_text(const boost::system::error_code& error);
// Its kind, and the two together.
FailureKind kind_of(const boost::system::error_code& error);
Failure failure_of(const boost::system::error_code& error);
// Same, with the certificate check's own reason when verification failed.
std::string describe_tls(const boost::system::error_code& error, TlsStream& stream);
std::string describe_tls(const boost::system::error_code& error, WsTlsStream& stream);

std::shared_ptr<boost::asio::ssl::context> client_tls_context();

// Resolves and connects; with a deadline, resolving and connecting end by it
// and the stream keeps that expiry for the caller's next steps.
boost::asio::awaitable<Status> open_tcp(boost::beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                                        std::optional<Clock::time_point> deadline);
boost::asio::awaitable<Status> open_tcp(WsTcpStream& stream, const std::string& host, std::uint16_t port,
                                        std::optional<Clock::time_point> deadline);

// Sets SNI and the host name check, then runs the client handshake; a
// failure names `peer` when it is the peer's doing.
boost::asio::awaitable<Status> handshake_tls(TlsStream& stream, const std::string& host, std::string_view peer = {});
boost::asio::awaitable<Status> handshake_tls(WsTlsStream& stream, const std::string& host, std::string_view peer = {});

}  // namespace orvane::net::detail
