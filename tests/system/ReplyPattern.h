#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace ondrik::testing {

// The values the examples name, "fingerprint:alice" and the like: given by the test, or captured
// where a reply first shows them.
using ExampleBindings = std::map<std::string, nlohmann::json>;

// The reference's rule for an example reply: what it shows must be there, equal, but for the
// "<kind>" and "<kind:name>" placeholders, which stand for a value of that kind; the members of
// the envelope may be left out of a successful reply.
namespace ReplyPattern {

// Replaces every "<kind:name>" of a request by its bound value; the fault names the first one
// that is unbound, or is empty.
std::string substitute(nlohmann::json& request, const ExampleBindings& bindings);

// Empty when reply matches pattern; else the first difference, with where it is. Captures
// every named placeholder it meets for the first time.
std::string match(const nlohmann::json& pattern, const nlohmann::json& reply,
                  ExampleBindings& bindings);

} // namespace ReplyPattern
} // namespace ondrik::testing
