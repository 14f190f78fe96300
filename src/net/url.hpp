#pragma once
// URLs as a browser reads them: what users and settings type is taken leniently
// (stray blanks, tabs and line breaks, capitals in scheme and host, a default
// port, spaces in a path) and comes out in one normal serialisation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "lib/result.hpp"

namespace orvane::net {

using QueryPair = std::pair<std::string, std::string>;

class Url {
public:
    // Accepts any absolute URL; http, https, ws and wss (and ftp, file) get the
    // browser's special treatment: slashes and backslashes after the scheme are
    // folded, the host is required and lower-cased, the default port is dropped,
    // an empty path becomes "/", and "." and ".." segments are resolved. A file
    // URL's host is what stands between "//" and the next slash, often nothing.
    // Failures read like "relative URL without a base", "empty host",
    // "invalid port number".
    static Result<Url> parse(std::string_view text);

    // A reference (a Location header's value) taken relative to this URL:
    // an absolute one is parsed as parse() does, a relative one ("/next",
    // "../x", "//host/p") is resolved against this URL.
    Result<Url> resolve(std::string_view reference) const;

    // The normalised URL text.
    std::string_view text() const { return {url_.buffer().data(), url_.buffer().size()}; }

    std::string scheme() const;
    // Host as written in the URL (an IPv6 address keeps its brackets).
    std::string host() const;
    // Host for name resolution and certificate checks (no brackets).
    std::string host_address() const;
    // The explicit port; absent when none was given or it was the default one.
    std::optional<std::uint16_t> port() const;
    // The explicit port, else the scheme's default (80 or 443); 0 when unknown.
    std::uint16_t port_or_default() const;
    // "host" or "host:port" as an HTTP Host header carries it.
    std::string host_and_port() const;
    // Percent-encoded path, "/..." for the special schemes.
    std::string path() const;
    // Percent-encoded query without the "?", absent when there is none.
    std::optional<std::string> query() const;
    // Path and query, the request target of an HTTP request line.
    std::string target() const;
    // https and wss.
    bool is_secure() const;
    // A user name or password before the host.
    bool has_credentials() const;

    // The query read as application/x-www-form-urlencoded pairs, in order
    // ("+" is a space, escapes decoded).
    std::vector<QueryPair> query_pairs() const;
    // Replaces the query with the pairs in form encoding; no pairs removes it.
    void set_query_pairs(const std::vector<QueryPair>& pairs);
    void append_query_pair(std::string_view name, std::string_view value);
    void remove_query();

    friend bool operator==(const Url& a, const Url& b) { return a.text() == b.text(); }

private:
    explicit Url(boost::urls::url url) : url_(std::move(url)) {}
    boost::urls::url url_;
};

// application/x-www-form-urlencoded serialiser: ASCII letters, digits and
// "*-._" unchanged, a space as "+", every other byte as "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);
std::string form_urlencode_pairs(const std::vector<QueryPair>& pairs);
// The matching parser; a malformed escape is kept as written.
std::vector<QueryPair> parse_form_urlencoded(std::string_view query);

}  // namespace orvane::net
