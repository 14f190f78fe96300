/*
 * Turns a typed URL into one normal text and keeps that text, already checked by Boost.URL, behind
 * accessors. Url::parse strips blanks, cuts off the scheme, and sends the rest to rebuild_special
 * for the schemes in kSpecialSchemes or to rebuild_other for any other; the rebuilt string must
 * then pass boost::urls::parse_uri. Accessors therefore rely on a lower-case scheme and already
 * encoded parts. Url::resolve feeds its result back through parse, so both ways in give the same
 * form. The form_* functions and parse_form_urlencoded serve the query editing methods and also
 * stand alone.
 */
#include "net/url.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "lib/text.hpp"

namespace orvane::net {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower_ascii_hex(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }
// Requires is_hex_digit(c); callers check through has_escape_at first. For example 'B' is lowered
// to 'b', and 'b' - 'a' + 10 gives 11.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return to_lower_ascii_hex(c) - 'a' + 10;
}
// Both digits must lie inside the text, so a "%" or "%4" at the very end is no escape. The caller
// guarantees i < text.size().
bool has_escape_at(std::string_view text, std::size_t i) {
    return text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2]);
}

// The byte is unsigned so that the shift yields 0 to 15: 0xE9 splits into 14 and 9 and becomes
// "%E9". With a negative char the index would fall outside kHex.
void append_escaped(std::string& out, unsigned char byte) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// Percent-encodes the bytes a browser encodes in one URL component; a "%" that
// starts no valid escape is encoded too so that the result stays parseable.
template <class ShouldEncode>
std::string encode_component(std::string_view text, ShouldEncode should_encode) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '%') {
            // A valid escape keeps its "%", and its two digits are copied by the next rounds, so
            // text that is already encoded is not encoded twice: "a b%20%zz" becomes
            // "a%20b%20%25zz".
            if (has_escape_at(text, i)) out += '%';
            else append_escaped(out, byte);
        } else if (byte < 0x20 || byte >= 0x7F || should_encode(static_cast<char>(byte))) {
            append_escaped(out, byte);
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

// "?" and "#" are absent because split_special has already cut the path at them. Controls,
// non-ASCII bytes and "%" are handled by encode_component itself.
bool in_path_set(char c) {
    return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '^' || c == '|' ||
           c == '[' || c == ']' || c == '\\';
}
// Differs from the path set by the single quote. "#" is not needed, since the query ends before
// the first one.
bool in_query_set(char c) {
    return c == ' ' || c == '"' || c == '<' || c == '>' || c == '\'' || c == '`' || c == '{' || c == '}' || c == '^' ||
           c == '|' || c == '[' || c == ']' || c == '\\';
}
// Includes "#" because the fragment starts after the first one and may hold more: "#b#c" comes out
// as "#b%23c".
bool in_fragment_set(char c) {
    return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '^' || c == '|' ||
           c == '[' || c == ']' || c == '\\' || c == '#';
}
bool in_userinfo_set(char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '\\';
}

// The port is what normalise_port drops as redundant and what port_or_default falls back to.
struct SchemeInfo {
    std::string_view name;
    std::uint16_t default_port;
};
constexpr std::array<SchemeInfo, 6> kSpecialSchemes{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", 0},
}};

// Compares exactly, so the scheme must already be lower-case. The pointer refers to the static
// table and stays valid; null means the scheme gets no special treatment.
const SchemeInfo* special_scheme(std::string_view scheme) {
    for (const auto& info : kSpecialSchemes)
        if (info.name == scheme) return &info;
    return nullptr;
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and count as
// a blank.
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Outer C0 controls and spaces go, tabs and line breaks anywhere go.
std::string strip_blanks(std::string_view text) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    // Inner spaces stay, so that encode_component can turn one in a path into "%20".
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

std::optional<std::size_t> scheme_end(std::string_view text) {
    if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return i;
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

// Decodes in a single pass, so decoded output is never decoded again: "%2541" becomes "%41", not
// "A".
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (has_escape_at(text, i)) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "%" is in the list, so a host that still holds one after percent_decode is refused.
bool is_forbidden_domain_byte(unsigned char c) {
    static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
    return c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

Result<std::string> normalise_host(std::string_view raw) {
    if (raw.empty()) return fail("empty host");
    if (raw.front() == '[') {
        if (raw.back() != ']') return fail("invalid IPv6 address");
        // The text between the brackets is not examined here; parse_uri in Url::parse has to
        // accept it.
        return text::to_lower_ascii(raw);
    }
    // Decoding comes before the byte checks so that an escaped delimiter is judged as the
    // character it stands for: "ex%41mple.com" becomes "example.com", while "a%2Fb" fails on the
    // slash.
    const std::string host = text::to_lower_ascii(percent_decode(raw));
    if (host.empty()) return fail("empty host");
    for (unsigned char c : host) {
        if (c >= 0x80) return fail("invalid international domain name");
        if (is_forbidden_domain_byte(c)) return fail("invalid domain character");
    }
    return host;
}

// An empty optional means that no port is written: none was given, nothing followed the colon, or
// it equals the default. Leading zeros vanish, so "0080" for http is dropped as 80.
Result<std::optional<std::uint16_t>> normalise_port(std::string_view raw, std::uint16_t default_port) {
    if (raw.empty()) return std::optional<std::uint16_t>{};
    unsigned long value = 0;
    for (char c : raw) {
        if (!is_ascii_digit(c)) return fail("invalid port number");
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after every digit, so value stays small enough never to overflow, however long
        // the digit string is.
        if (value > 65535) return fail("invalid port number");
    }
    if (value == default_port) return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value)};
}

// Resolves "." and ".." segments as a browser does for special URLs.
std::string resolve_dot_segments(std::string_view path) {
    // Views into the caller's path, which must outlive the loop below.
    std::vector<std::string_view> segments;
    std::size_t start = 1;  // path begins with "/"
    while (true) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        const bool last = slash == std::string_view::npos;
        const std::string lower = text::to_lower_ascii(segment);
        // Escaped dots count as dots, and encode_component leaves them as "%2e", so they must be
        // recognised here.
        if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
            // A ".." above the root is ignored: "/../a" becomes "/a".
            if (!segments.empty()) segments.pop_back();
            // A final dot segment leaves an empty one behind to keep the trailing slash: "/a/b/.."
            // pops "b", adds "" and gives "/a/", not "/a".
            if (last) segments.emplace_back();
        } else if (lower == "." || lower == "%2e") {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string out;
    for (const auto& segment : segments) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

// Views into the string given to split_special, which must outlive them. The flags tell an empty
// part from a missing one, so a bare "?" survives the rebuild.
struct Pieces {
    std::string_view authority, path, query, fragment;
    bool has_query = false, has_fragment = false;
};

Pieces split_special(std::string_view rest) {
    Pieces pieces;
    const std::size_t authority_end = rest.find_first_of("/?#");
    pieces.authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to
    // the fragment: "/p#a?b" has the path "/p", the fragment "a?b" and no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        pieces.fragment = rest.substr(hash + 1);
        pieces.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        pieces.query = rest.substr(question + 1);
        pieces.has_query = true;
        rest = rest.substr(0, question);
    }
    pieces.path = rest;
    return pieces;
}

// What follows the scheme's slashes: the authority first, then path, query
// and fragment. Any number of slashes leads to the authority in the network
// schemes; a file URL has an authority only after exactly "//", so in
// "file:///home/x" the host is empty and "/home/x" stays the path.
std::string authority_and_rest(const SchemeInfo& info, std::string_view rest) {
    if (info.name == "file") {
        if (rest.starts_with("//")) return std::string(rest.substr(2));
        if (rest.starts_with('/')) return std::string(rest);
        // The added slash makes split_special see an empty authority, so "file:x" yields the path
        // "/x" rather than the host "x".
        return "/" + std::string(rest);
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return std::string(rest);
}

// A file URL's host is a plain host, and often none; it takes no port and
// no user.
Result<std::string> file_host(std::string_view authority) {
    // Returned as success here, because normalise_host would refuse an empty host.
    if (authority.empty()) return std::string();
    return normalise_host(authority);
}

Result<std::string> rebuild_special(const std::string& scheme, const SchemeInfo& info, std::string rest) {
    // Browsers read backslashes as slashes before the query in these schemes.
    const std::size_t query_start = rest.find_first_of("?#");
    std::replace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(std::min(query_start, rest.size())), '\\',
                 '/');
    // Must stay a named string: pieces, authority, host_text and port_text all point into it.
    const std::string after_scheme = authority_and_rest(info, rest);
    const Pieces pieces = split_special(after_scheme);

    std::string_view authority = pieces.authority;
    std::string userinfo;
    // The last "@" ends the user information, so "a@b@host" has the user "a@b", written as
    // "a%40b", and the host "host". ":" is left alone because it separates user and password.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = encode_component(authority.substr(0, at), [](char c) { return in_userinfo_set(c) && c != ':'; });
        authority = authority.substr(at + 1);
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    // A colon inside an IPv6 address is not a port separator. In "[::1]:8080" the last colon
    // follows the bracket and splits off "8080"; in "[::1]" it precedes the bracket and the whole
    // text is the host.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host_text = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    std::string out = scheme + "://";
    if (info.name == "file") {
        // Gets the whole authority, not host_text, so a user or a port in a file URL fails on the
        // forbidden "@" or ":".
        auto host = file_host(pieces.authority);
        if (!host) return host.failure();
        out += *host;
    } else {
        auto host = normalise_host(host_text);
        if (!host) return host.failure();
        auto port = normalise_port(port_text, info.default_port);
        if (!port) return port.failure();
        if (!userinfo.empty()) out += userinfo + "@";
        out += *host;
        if (*port) out += ":" + std::to_string(**port);
    }
    // An empty path becomes "/" first, since resolve_dot_segments skips the first character
    // unseen.
    const std::string path = encode_component(pieces.path.empty() ? "/" : pieces.path, in_path_set);
    out += resolve_dot_segments(path);
    if (pieces.has_query) out += "?" + encode_component(pieces.query, in_query_set);
    if (pieces.has_fragment) out += "#" + encode_component(pieces.fragment, in_fragment_set);
    return out;
}

// Here the host, backslashes and dot segments are not interpreted, only encoded where needed:
// "mailto:a b" becomes "mailto:a%20b". Square brackets are left out of the set because they may
// enclose an IPv6 host.
std::string rebuild_other(const std::string& scheme, std::string_view rest) {
    std::string out = scheme + ":";
    const std::size_t hash = rest.find('#');
    const std::string_view before_fragment = rest.substr(0, hash);
    out += encode_component(before_fragment, [](char c) {
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '^' ||
               c == '|' || c == '\\';
    });
    if (hash != std::string_view::npos) out += "#" + encode_component(rest.substr(hash + 1), in_fragment_set);
    return out;
}

// "+" is handled before escapes and each only once, so "a+b%2Bc" gives "a b+c".
std::string form_decode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (has_escape_at(text, i)) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

Result<Url> Url::parse(std::string_view input) {
    const std::string text = strip_blanks(input);
    // Only the characters up to the first colon decide, so "localhost:8080" is read as the scheme
    // "localhost", not as a host and port.
    const auto colon = scheme_end(text);
    if (!colon) return fail("relative URL without a base");
    const std::string scheme = text::to_lower_ascii(std::string_view(text).substr(0, *colon));
    const std::string rest = text.substr(*colon + 1);

    std::string rebuilt;
    if (const SchemeInfo* info = special_scheme(scheme)) {
        auto special = rebuild_special(scheme, *info, rest);
        if (!special) return special.failure();
        rebuilt = std::move(*special);
    } else {
        rebuilt = rebuild_other(scheme, rest);
    }
    auto parsed = boost::urls::parse_uri(rebuilt);
    if (!parsed) return fail("invalid URL");
    // parsed is only a view into the local rebuilt; constructing a boost::urls::url copies the
    // text into storage the Url owns.
    return Url(boost::urls::url(*parsed));
}

Result<Url> Url::resolve(std::string_view reference) const {
    const std::string text = strip_blanks(reference);
    if (scheme_end(text)) return parse(text);
    auto relative = boost::urls::parse_relative_ref(text);
    if (!relative) return fail("invalid URL");
    boost::urls::url resolved;
    if (auto done = boost::urls::resolve(url_, *relative, resolved); !done) return fail("invalid URL");
    return parse(std::string_view(resolved.buffer().data(), resolved.buffer().size()));
}

bool Url::has_credentials() const { return url_.has_userinfo(); }

std::string Url::scheme() const { return std::string(url_.scheme()); }

std::string Url::host() const { return std::string(url_.encoded_host()); }

std::string Url::host_address() const {
    std::string host(url_.encoded_host());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::optional<std::uint16_t> Url::port() const {
    // A colon with nothing after it counts as no port. Such a colon can remain in schemes that
    // went through rebuild_other, where normalise_port is not applied.
    if (!url_.has_port() || url_.port().empty()) return std::nullopt;
    return url_.port_number();
}

std::uint16_t Url::port_or_default() const {
    if (auto explicit_port = port()) return *explicit_port;
    const SchemeInfo* info = special_scheme(scheme());
    // A file URL also gives 0, its entry in the table.
    return info ? info->default_port : 0;
}

std::string Url::host_and_port() const {
    std::string out = host();
    if (auto explicit_port = port()) out += ":" + std::to_string(*explicit_port);
    return out;
}

std::string Url::path() const { return std::string(url_.encoded_path()); }

// A bare "?" gives an empty string, not an absent value, so target() keeps the question mark.
std::optional<std::string> Url::query() const {
    if (!url_.has_query()) return std::nullopt;
    return std::string(url_.encoded_query());
}

std::string Url::target() const {
    std::string out = path();
    // The path can be empty only for schemes outside the special table, as rebuild_special writes
    // at least "/".
    if (out.empty()) out = "/";
    if (auto q = query()) out += "?" + *q;
    return out;
}

bool Url::is_secure() const {
    const std::string s = scheme();
    return s == "https" || s == "wss";
}

std::vector<QueryPair> Url::query_pairs() const {
    if (!url_.has_query()) return {};
    return parse_form_urlencoded(std::string_view(url_.encoded_query().data(), url_.encoded_query().size()));
}

void Url::set_query_pairs(const std::vector<QueryPair>& pairs) {
    // Encoding an empty list would set an empty query and leave a bare "?" in the text.
    if (pairs.empty()) {
        url_.remove_query();
        return;
    }
    url_.set_encoded_query(form_urlencode_pairs(pairs));
}

// The existing query is kept byte for byte, not decoded and encoded again: "a=1" with the pair
// "b", "x y" becomes "a=1&b=x+y". An absent or empty query gets no leading "&".
void Url::append_query_pair(std::string_view name, std::string_view value) {
    const std::string existing = query().value_or("");
    std::string encoded = existing;
    if (!encoded.empty()) encoded += '&';
    encoded += form_urlencode(name) + "=" + form_urlencode(value);
    url_.set_encoded_query(encoded);
}

void Url::remove_query() { url_.remove_query(); }

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') out += c;
        else if (c == ' ') out += '+';
        else append_escaped(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string form_urlencode_pairs(const std::vector<QueryPair>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Works as a test for the first pair because every pair writes at least "=", even one with
        // an empty name and value.
        if (!out.empty()) out += '&';
        out += form_urlencode(name) + "=" + form_urlencode(value);
    }
    return out;
}

std::vector<QueryPair> parse_form_urlencoded(std::string_view query) {
    std::vector<QueryPair> pairs;
    std::size_t start = 0;
    // start may equal the size after a trailing "&"; substr then gives an empty piece, which is
    // skipped, and the loop ends.
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string_view piece =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            // Only the first "=" splits, and this happens before decoding so that "%3D" stays
            // data: "a&&b=1=2" gives ("a", "") and ("b", "1=2").
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) pairs.emplace_back(form_decode_component(piece), "");
            else
                pairs.emplace_back(form_decode_component(piece.substr(0, eq)),
                                   form_decode_component(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return pairs;
}

}  // namespace orvane::net
