/*
 * Builds a multipart/form-data body in memory. Parts are kept in the order they were added, and
 * the header value and the body share one boundary set at construction, so both must come from the
 * same form. Building the body changes nothing, so more parts can follow.
 */
#include "net/multipart.hpp"

#include "lib/encoding.hpp"
#include "net/headers.hpp"

namespace orvane::net {
namespace {

// 16 bytes give 32 hex digits, 39 characters with the prefix, under MIME's limit of 70.
std::string random_boundary() { return "orvane-" + encoding::hex_lower(encoding::random_bytes(16)); }

// Quotes as browsers do: a double quote and line breaks are percent-escaped so
// a name can never end the quoted string or the header line.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out + "\"";
}

bool is_valid_content_type(const std::string& value) {
    const auto slash = value.find('/');
    // Needs text on both sides of the first slash: "/png" and "image/" fail.
    if (slash == std::string::npos || slash == 0 || slash + 1 >= value.size()) return false;
    return validate_header("Content-Type", value).ok();
}

}  // namespace

MultipartForm::MultipartForm() : boundary_(random_boundary()) {}
MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

MultipartForm& MultipartForm::add_text(std::string name, std::string value) {
    parts_.push_back(Part{std::move(name), std::move(value), {}, {}, false});
    return *this;
}

Status MultipartForm::add_file(std::string name, std::string bytes, std::string filename, std::string content_type) {
    // Checked before anything is moved into parts_, so a refused file leaves the form unchanged.
    if (!is_valid_content_type(content_type)) return fail("invalid content type");
    parts_.push_back(Part{std::move(name), std::move(bytes), std::move(filename), std::move(content_type), true});
    return success();
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartForm::body() const {
    std::string out;
    for (const auto& part : parts_) {
        out += "--" + boundary_ + "\r\n";
        out += "Content-Disposition: form-data; name=" + quoted(part.name);
        if (part.is_file) {
            out += "; filename=" + quoted(part.filename) + "\r\n";
            out += "Content-Type: " + part.content_type;
        }
        // Ends the last header line, then adds the blank line that must precede the value.
        out += "\r\n\r\n";
        out += part.value;
        out += "\r\n";
    }
    // With no parts, this closing delimiter is the whole body.
    out += "--" + boundary_ + "--\r\n";
    return out;
}

}  // namespace orvane::net
