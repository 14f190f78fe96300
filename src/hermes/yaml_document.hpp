#pragma once
// The agent's YAML configuration as a generic document that keeps what its
// reader relies on: yaml-cpp forgets that a scalar was quoted (so "8644"
// would come back as a number and 'yes' as a boolean), so quoted scalars are
// written quoted again, tags are written back, and values are compared by
// the YAML 1.2 core schema rather than by their spelling.
#include <cstddef>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "lib/result.hpp"

namespace orvane::hermes::yaml_document {

// How many nodes a document may stand for once its aliases are written out
// in full: the writer repeats an aliased node wherever it is referred to, so
// a few lines of nested aliases would otherwise come back as gigabytes.
constexpr std::size_t max_expanded_nodes = 100'000;
// And how deep it may nest then: the writer and the comparisons go down
// one call per level.
constexpr std::size_t max_expanded_depth = 1'000;

// The one document of the text; an empty text gives a null node. Several
// documents, text that is not YAML, or a document larger than
// max_expanded_nodes or deeper than max_expanded_depth once expanded, fail
// with the parser's words.
Result<YAML::Node> parse(std::string_view text);

// The value under `key` in a mapping, or an undefined node when `node` is
// no mapping or has no such key. yaml-cpp's own const lookup returns a node
// that throws on the next call when the key is missing.
YAML::Node member(const YAML::Node& node, std::string_view key);

// Block style, keys in their order, quoted scalars quoted, tags kept.
Result<std::string> emit(const YAML::Node& node);

// A string that is written quoted whatever it holds.
YAML::Node quoted_string(const std::string& value);

// Deep equality of the values the core schema resolves the nodes to.
bool core_equal(const YAML::Node& a, const YAML::Node& b);

// The boolean true of the core schema (true, True, TRUE or !!bool).
bool is_core_true(const YAML::Node& node);

}  // namespace orvane::hermes::yaml_document
