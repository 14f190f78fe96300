#include "hermes/yaml_document.hpp"

#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <regex>
#include <sstream>
#include <vector>

#include <yaml-cpp/eventhandler.h>

namespace orvane::hermes::yaml_document {

namespace {

constexpr std::string_view core_prefix = "tag:yaml.org,2002:";

// yaml-cpp reads a lone "!" before an empty value ("key: !") as the core
// prefix with no name after it, which would be written back as "!!", a tag
// no parser reads. It is the non-specific "!": an empty string.
std::string tag_of(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    return tag == core_prefix ? "!" : tag;
}

// A scalar as the core schema sees it: its kind and a canonical spelling.
struct Resolved {
    std::string kind;
    std::string value;
    bool operator==(const Resolved&) const = default;
};

bool matches(const std::string& text, const char* pattern) { return std::regex_match(text, std::regex(pattern)); }

std::string canonical_integer(const std::string& text) {
    if (text.starts_with("0o") || text.starts_with("0x")) {
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str() + 2, nullptr, text[1] == 'o' ? 8 : 16);
        return errno == ERANGE ? text : std::to_string(value);
    }
    std::string digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.erase(0, 1);
    }
    const auto first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    return (negative && digits != "0" ? "-" : "") + digits;
}

std::string canonical_float(const std::string& text) {
    if (matches(text, R"(\.(nan|NaN|NAN))")) return "nan";
    if (matches(text, R"([-+]?\.(inf|Inf|INF))")) return text.front() == '-' ? "-inf" : "inf";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", std::strtod(text.c_str(), nullptr));
    return buffer;
}

std::optional<Resolved> resolve_plain(const std::string& text) {
    if (matches(text, "~|null|Null|NULL|")) return Resolved{"null", ""};
    if (matches(text, "true|True|TRUE")) return Resolved{"bool", "true"};
    if (matches(text, "false|False|FALSE")) return Resolved{"bool", "false"};
    if (matches(text, "[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+")) return Resolved{"int", canonical_integer(text)};
    if (matches(text, R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))"))
        return Resolved{"float", canonical_float(text)};
    return std::nullopt;
}

Resolved resolve_scalar(const YAML::Node& node) {
    const std::string tag = tag_of(node);
    const std::string& text = node.Scalar();
    if (tag == "!") return {"str", text};
    if (tag.empty() || tag == "?") {
        if (auto resolved = resolve_plain(text)) return *resolved;
        return {"str", text};
    }
    if (tag.starts_with(core_prefix)) {
        const std::string kind = tag.substr(core_prefix.size());
        if (kind == "str") return {"str", text};
        auto resolved = resolve_plain(text);
        if (resolved && resolved->kind == kind) return *resolved;
    }
    return {tag, text};
}

// "?" (plain) and "!" (quoted) say nothing about a value once it is resolved.
std::string explicit_tag(const std::string& tag) { return tag == "?" || tag == "!" ? std::string() : tag; }

bool is_null(const YAML::Node& node) {
    if (node.IsNull() || !node.IsDefined()) return true;
    return node.IsScalar() && resolve_scalar(node).kind == "null";
}

void emit_tag(YAML::Emitter& out, const std::string& tag) {
    if (tag.empty() || tag == "?" || tag == "!") return;
    if (tag.starts_with(core_prefix)) out << YAML::SecondaryTag(tag.substr(core_prefix.size()));
    else if (tag.starts_with("!")) out << YAML::LocalTag(tag.substr(1));
    else out << YAML::VerbatimTag(tag);
}

// yaml-cpp's reader takes tags that its writer refuses (and that other
// readers refuse too): the first such tag ends the writing, named.
Status emit_node(YAML::Emitter& out, const YAML::Node& node) {
    const std::string tag = tag_of(node);
    emit_tag(out, tag);
    if (!out.good()) return fail("the tag " + tag + " cannot be written back");
    switch (node.Type()) {
        case YAML::NodeType::Scalar:
            if (tag == "!") out << YAML::DoubleQuoted;
            out << node.Scalar();
            break;
        case YAML::NodeType::Sequence:
            out << YAML::BeginSeq;
            for (const auto& item : node) ORVANE_TRY_STATUS(emit_node(out, item));
            out << YAML::EndSeq;
            break;
        case YAML::NodeType::Map:
            out << YAML::BeginMap;
            for (const auto& member : node) {
                out << YAML::Key;
                ORVANE_TRY_STATUS(emit_node(out, member.first));
                out << YAML::Value;
                ORVANE_TRY_STATUS(emit_node(out, member.second));
            }
            out << YAML::EndMap;
            break;
        default: out << YAML::Null; break;
    }
    return success();
}

// Walks the nodes as the writer would meet them, aliases once per
// reference, and stops as soon as the count or the depth passes its limit.
// It keeps its own stack: an alias inside the node it names makes a
// document without end, which a recursive walk would follow until the
// stack overflows.
Status expands_within_bounds(const YAML::Node& document) {
    struct Pending {
        YAML::Node node;
        std::size_t depth;
    };
    std::vector<Pending> pending{{document, 1}};
    std::size_t nodes = 0;
    while (!pending.empty()) {
        const Pending next = std::move(pending.back());
        pending.pop_back();
        if (++nodes > max_expanded_nodes)
            return fail("the document stands for more than " + std::to_string(max_expanded_nodes) +
                        " nodes once its aliases are expanded");
        if (next.depth > max_expanded_depth)
            return fail("the document nests more than " + std::to_string(max_expanded_depth) +
                        " levels deep once its aliases are expanded");
        if (!next.node.IsDefined()) continue;
        if (next.node.IsSequence()) {
            for (const auto& item : next.node) pending.push_back({item, next.depth + 1});
        } else if (next.node.IsMap()) {
            for (const auto& entry : next.node) {
                pending.push_back({entry.second, next.depth + 1});
                pending.push_back({entry.first, next.depth + 1});
            }
        }
    }
    return success();
}

std::string place_words(const YAML::Mark& mark) {
    return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

std::string parser_words(const YAML::Exception& error) { return place_words(error.mark) + ": " + error.msg; }

// Goes through a text's documents without building them. yaml-cpp never
// gets past a document that starts with a token no node can start with (a
// stray "," at the top): it reports an empty document there again and
// again, and loading them all grows without end. A document that starts
// where the one before it started is that case, and ends the count.
class DocumentCounter final : public YAML::EventHandler {
public:
    std::size_t documents = 0;
    std::optional<YAML::Mark> stuck_at;

    bool stuck() const { return stuck_at.has_value(); }

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (documents > 0 && mark.pos == last_start_.pos) stuck_at = mark;
        last_start_ = mark;
        ++documents;
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

private:
    YAML::Mark last_start_ = YAML::Mark::null_mark();
};

// Throws the parser's exception for a text it refuses.
Result<std::size_t> count_documents(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DocumentCounter counter;
    while (!counter.stuck() && parser.HandleNextDocument(counter)) {}
    if (counter.stuck()) return fail(place_words(*counter.stuck_at) + ": no YAML node can start here");
    return counter.documents;
}

}  // namespace

Result<YAML::Node> parse(std::string_view text) {
    const std::string owned(text);
    YAML::Node document;
    try {
        auto documents = count_documents(owned);
        if (!documents.ok()) return fail(documents.error());
        if (*documents > 1)
            return fail("the file holds " + std::to_string(*documents) + " YAML documents, expected one");
        if (*documents == 0) return YAML::Node();
        document = YAML::Load(owned);
    } catch (const YAML::Exception& error) {
        return fail(error.mark.is_null() ? error.msg : parser_words(error));
    }
    ORVANE_TRY_STATUS(expands_within_bounds(document));
    return document;
}

YAML::Node member(const YAML::Node& node, std::string_view key) {
    if (!node.IsDefined() || !node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    for (const auto& entry : node)
        if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
    return YAML::Node(YAML::NodeType::Undefined);
}

Result<std::string> emit(const YAML::Node& node) {
    YAML::Emitter out;
    ORVANE_TRY_STATUS(emit_node(out, node));
    if (!out.good()) return fail(out.GetLastError());
    std::string text = out.c_str();
    if (!text.ends_with('\n')) text += '\n';
    return text;
}

YAML::Node quoted_string(const std::string& value) {
    YAML::Node node(value);
    node.SetTag("!");
    return node;
}

bool core_equal(const YAML::Node& a, const YAML::Node& b) {
    if (is_null(a) || is_null(b)) return is_null(a) && is_null(b);
    if (a.Type() != b.Type()) return false;
    switch (a.Type()) {
        case YAML::NodeType::Scalar: return resolve_scalar(a) == resolve_scalar(b);
        case YAML::NodeType::Sequence:
        case YAML::NodeType::Map: {
            if (a.size() != b.size()) return false;
            if (explicit_tag(tag_of(a)) != explicit_tag(tag_of(b))) return false;
            auto left = a.begin();
            auto right = b.begin();
            for (; left != a.end(); ++left, ++right) {
                if (a.IsSequence()) {
                    if (!core_equal(*left, *right)) return false;
                } else if (!core_equal(left->first, right->first) || !core_equal(left->second, right->second)) {
                    return false;
                }
            }
            return true;
        }
        default: return true;
    }
}

bool is_core_true(const YAML::Node& node) {
    return node.IsDefined() && node.IsScalar() && resolve_scalar(node) == Resolved{"bool", "true"};
}

}  // namespace orvane::hermes::yaml_document
