/*
 * Opens client connections over TCP and TLS and puts their failures into words. A connection
 * starts in open_tcp, which resolves the host, tries its addresses and turns on keep-alive; for
 * TLS, handshake_tls then runs on the connected stream, which was built on the context from
 * client_tls_context. Error codes pass through describe and kind_of to become a Failure, with TLS
 * errors first checked for a plain-text peer or a rejected certificate. Connections share one
 * piece of state here, the trusted authorities and the context built from them, kept behind a
 * mutex.
 */
#include "net/detail/transport.hpp"

#include <mutex>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "net/tls.hpp"

namespace orvane::net {
namespace detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The mutex guards both other fields. A null context means that none has been built since the list
// of authorities last changed.
struct TrustState {
    std::mutex mutex;
    std::vector<std::string> extra_authorities;
    std::shared_ptr<asio::ssl::context> context;
};

// A function-local static is constructed on first use, and the language makes that safe when
// several threads arrive at once.
TrustState& trust_state() {
    static TrustState state;
    return state;
}

// Takes the system's default authorities plus the given ones. The caller holds the trust state's
// mutex while this runs, so it must not call client_tls_context, which would lock it again.
std::shared_ptr<asio::ssl::context> build_context(const std::vector<std::string>& extra_authorities) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(asio::ssl::verify_peer);
    // An authority that cannot be added is skipped, so one bad entry does not keep the context
    // from being built.
    for (const auto& pem : extra_authorities) {
        boost::system::error_code ignored;
        context->add_certificate_authority(asio::buffer(pem), ignored);
    }
    return context;
}

// Lets a library's message follow a prefix such as "failed to look up host x: ". Touches ASCII
// capitals only and leaves empty text as it is.
std::string lowercase_first(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

}  // namespace

// Built at the first call and then shared. The lock is held during the build, so callers arriving
// together get the same context; each holder's shared_ptr keeps it alive after the state drops it.
std::shared_ptr<asio::ssl::context> client_tls_context() {
    auto& state = trust_state();
    std::lock_guard lock(state.mutex);
    if (!state.context) state.context = build_context(state.extra_authorities);
    return state.context;
}

namespace {

std::string peer_or_server(std::string_view peer) { return peer.empty() ? "the server" : std::string(peer); }

}  // namespace

std::string tls_answer_to_plain_text(std::string_view peer) {
    return peer_or_server(peer) + " answers with TLS where http:// was configured (its address may need https://)";
}

std::string plain_answer_to_tls_text(std::string_view peer) {
    return peer_or_server(peer) + " answers plain HTTP where https:// was configured (its address may need http://)";
}

// The category is checked first because an error value packs an OpenSSL reason only in the SSL
// category; the same number elsewhere means something else.
bool is_plain_answer_to_tls(const boost::system::error_code& error) {
    return error.category() == asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(error.value())) == SSL_R_WRONG_VERSION_NUMBER;
}

// A record's content type (change cipher spec, alert, handshake or
// application data), then a protocol version of SSL 3 or TLS 1.x.
bool looks_like_tls_record(std::string_view bytes) {
    // With fewer than three bytes the answer is still open and counts as no; the HTTP client asks
    // again after its next read.
    if (bytes.size() < 3) return false;
    const auto type = static_cast<unsigned char>(bytes[0]);
    const auto major = static_cast<unsigned char>(bytes[1]), minor = static_cast<unsigned char>(bytes[2]);
    // The bytes 15 03 03 pass as an alert, while "HTTP/1.1" fails on its first byte, 0x48.
    return type >= 0x14 && type <= 0x17 && major == 0x03 && minor <= 0x04;
}

// Two separate limits: the first code is the process's own, the second the whole system's.
// out_of_descriptors_text words them differently.
bool is_out_of_descriptors(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error == beast::errc::too_many_files_open_in_system;
}

// The process's own limit is the usual one to meet: a desktop's is often
// 1024, which many connections at once reach.
std::string out_of_descriptors_text(const boost::system::error_code& error) {
    if (error == beast::errc::too_many_files_open_in_system)
        return "the system has too many files open (its limit for all programs together)";
    // The soft limit is the one in force. With a limit of 1024 the text ends in "(the system's
    // limit of 1024 files)"; if it is unlimited or cannot be read, the figure is left out.
    rlimit limit{};
    const std::string figure = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                   ? " (the system's limit of " + std::to_string(limit.rlim_cur) + " files)"
                                   : "";
    return "Hey Orvane has too many connections open" + figure;
}

// The particular cases come first, and whatever matches none falls through to the library's own
// message with its first letter lowered.
std::string describe(const boost::system::error_code& error) {
    namespace e = asio::error;
    if (is_out_of_descriptors(error)) return out_of_descriptors_text(error);
    if (is_plain_answer_to_tls(error)) return plain_answer_to_tls_text({});
    // A stream's expiry and the kernel's own connection time-out are different codes and keep
    // different texts.
    if (error == beast::error::timeout || error == e::timed_out)
        return error == e::timed_out ? "connection timed out" : kTimedOut;
    if (error == e::connection_refused) return "connection refused";
    if (error == e::connection_reset) return "connection reset by peer";
    if (error == e::broken_pipe) return "broken pipe";
    if (error == e::network_unreachable) return "network unreachable";
    if (error == e::host_unreachable) return "host unreachable";
    if (error == e::eof || error == beast::http::error::end_of_stream) return "connection closed by peer";
    if (error == beast::http::error::partial_message) return "connection closed before the whole message arrived";
    if (error == asio::ssl::error::stream_truncated) return "TLS stream truncated";
    if (error == e::operation_aborted) return "operation cancelled";
    if (error == beast::websocket::error::closed) return "connection closed";
    return lowercase_first(error.message());
}

// Only the stream's own expiry counts as timed_out, the kind for which the HTTP client substitutes
// its text about the bound. The kernel's time-out is `other`, so its text from describe survives.
FailureKind kind_of(const boost::system::error_code& error) {
    if (error == beast::error::timeout) return FailureKind::timed_out;
    if (error == asio::error::operation_aborted) return FailureKind::cancelled;
    if (error == asio::error::connection_refused) return FailureKind::refused;
    return FailureKind::other;
}

Failure failure_of(const boost::system::error_code& error) { return fail(describe(error), kind_of(error)); }

namespace {

// Order matters: a plain-text answer is told first, then the certificate check's verdict, since
// the handshake error alone would not say why the certificate was refused. Only then does the
// general text apply.
Failure tls_failure_of(const boost::system::error_code& error, SSL* ssl, std::string_view peer = {}) {
    if (is_plain_answer_to_tls(error)) return fail(plain_answer_to_tls_text(peer));
    const long verify_result = SSL_get_verify_result(ssl);
    if (verify_result != X509_V_OK) {
        return fail(std::string("certificate verify failed (") + X509_verify_cert_error_string(verify_result) + ")");
    }
    return failure_of(error);
}

// Probes a connection that has been quiet for 15 s every 5 s and gives it up
// after 3 unanswered ones, rather than after the kernel's two hours. The
// options are a help only: a socket that refuses them still works.
void keep_alive(tcp::socket& socket) {
    using idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
    using interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
    using count = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(idle(15), ignored);
    socket.set_option(interval(5), ignored);
    socket.set_option(count(3), ignored);
}

// Each address in turn, on a socket opened here: a socket that cannot be
// opened (no descriptor left) is told as such, where a connect that opens
// its own would end as if it had been cancelled.
template <class TcpStream>
asio::awaitable<Status> connect_to_first_that_answers(TcpStream& stream, const tcp::resolver::results_type& endpoints) {
    // This initial value is what an empty endpoint list reports, as the loop then never assigns
    // it.
    boost::system::error_code error = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        boost::system::error_code ignored;
        // A socket left open by the previous attempt would make open() fail, so it is closed
        // first; closing one that is not open does no harm.
        stream.socket().close(ignored);
        stream.socket().open(entry.endpoint().protocol(), error);
        // Another address would need a descriptor too, so trying on is pointless. Other open
        // errors, such as an address family the system lacks, concern this address only.
        if (is_out_of_descriptors(error)) break;
        if (error) continue;
        std::tie(error) = co_await stream.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        // The stream's expiry covers all attempts together, so once it has passed the remaining
        // addresses have no time left. After other errors the loop goes on, and the last error is
        // the one reported.
        if (!error || error == beast::error::timeout) break;
    }
    if (error) co_return failure_of(error);
    co_return success();
}

// The deadline is kept by two means: a timer raced against the lookup, since the resolver has no
// expiry of its own, then the stream's expiry for connecting.
template <class TcpStream>
asio::awaitable<Status> open_tcp_stream(TcpStream& stream, const std::string& host, std::uint16_t port,
                                        std::optional<Clock::time_point> deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    // Nothing runs yet: the awaitable starts when it is awaited, alone or in the race below.
    auto resolve = resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                          asio::as_tuple(asio::use_awaitable));
    boost::system::error_code error;
    tcp::resolver::results_type endpoints;
    if (deadline) {
        asio::steady_timer timer(executor, *deadline);
        auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // The first to finish wins and the other is cancelled. as_tuple returns errors as values,
        // so a failed lookup also counts as finishing. Index 0 is the lookup, index 1 the timer.
        auto race = std::move(resolve) || std::move(wait);
        auto first = co_await std::move(race);
        if (first.index() == 1) co_return fail(kTimedOut, FailureKind::timed_out);
        std::tie(error, endpoints) = std::get<0>(first);
    } else {
        std::tie(error, endpoints) = co_await std::move(resolve);
    }
    if (error) co_return fail("failed to look up host " + host + ": " + describe(error));

    if (deadline) stream.expires_at(*deadline);
    ORVANE_CO_TRY_STATUS(co_await connect_to_first_that_answers(stream, endpoints));
    // Done after connecting, because the options belong to the socket and each address tried got a
    // new one.
    keep_alive(stream.socket());
    co_return success();
}

// The name or address to check must be set before the handshake, which verifies the certificate as
// it runs. Otherwise any certificate from a trusted authority would pass, whatever host it was
// issued for.
template <class SslStream>
asio::awaitable<Status> handshake_tls_stream(SslStream& stream, const std::string& host, std::string_view peer) {
    SSL* ssl = stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // carries only DNS names.
    if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        // "*.example.com" still matches a.example.com, but a partial wildcard such as
        // "w*.example.com" matches nothing.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (error) co_return tls_failure_of(error, stream.native_handle(), peer);
    co_return success();
}

}  // namespace

// Gives the text alone; the HTTP client adds the kind from kind_of. No peer is passed, so a
// plain-text answer is told of "the server".
std::string describe_tls(const boost::system::error_code& error, TlsStream& stream) {
    return tls_failure_of(error, stream.native_handle()).message;
}

std::string describe_tls(const boost::system::error_code& error, WsTlsStream& stream) {
    return tls_failure_of(error, stream.native_handle()).message;
}

// Not a coroutine itself: it hands back the template's awaitable, which holds references. The
// stream and the host string must live until it completes.
asio::awaitable<Status> open_tcp(beast::tcp_stream& stream, const std::string& host, std::uint16_t port,
                                 std::optional<Clock::time_point> deadline) {
    return open_tcp_stream(stream, host, port, deadline);
}

asio::awaitable<Status> open_tcp(WsTcpStream& stream, const std::string& host, std::uint16_t port,
                                 std::optional<Clock::time_point> deadline) {
    return open_tcp_stream(stream, host, port, deadline);
}

asio::awaitable<Status> handshake_tls(TlsStream& stream, const std::string& host, std::string_view peer) {
    return handshake_tls_stream(stream, host, peer);
}

asio::awaitable<Status> handshake_tls(WsTlsStream& stream, const std::string& host, std::string_view peer) {
    return handshake_tls_stream(stream, host, peer);
}

}  // namespace detail

// The parse only tests the text and its result is freed at once; build_context parses the stored
// PEM again. Text that fails leaves the trust state untouched.
Status trust_certificate_authority_for_tests(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!certificate) return fail("invalid certificate");
    X509_free(certificate);
    auto& state = detail::trust_state();
    std::lock_guard lock(state.mutex);
    state.extra_authorities.emplace_back(pem);
    state.context.reset();  // connections already made keep the context they hold
    return success();
}

}  // namespace orvane::net
