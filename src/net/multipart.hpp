#pragma once
// multipart/form-data bodies, parts in the order they are added.
//
//   net::MultipartForm form;
//   ORVANE_TRY_STATUS(form.add_file("file", wav, "orvane-capture.wav", "audio/wav"));
//   form.add_text("model", model);
//   request.headers.push_back({"Content-Type", form.content_type()});
//   request.body = form.body();
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace orvane::net {

class MultipartForm {
public:
    // A boundary made from 16 random bytes.
    MultipartForm();
    explicit MultipartForm(std::string boundary);

    MultipartForm& add_text(std::string name, std::string value);
    // Fails with "invalid content type" unless it reads "type/subtype" with
    // optional parameters and no control bytes.
    Status add_file(std::string name, std::string bytes, std::string filename, std::string content_type);

    const std::string& boundary() const { return boundary_; }
    // "multipart/form-data; boundary=<boundary>"
    std::string content_type() const;
    std::string body() const;

private:
    struct Part {
        std::string name;
        std::string value;
        std::string filename;
        std::string content_type;
        bool is_file = false;
    };
    std::string boundary_;
    std::vector<Part> parts_;
};

}  // namespace orvane::net
