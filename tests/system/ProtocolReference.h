#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondrik::testing {

// One fenced block: ```json request opens one with language "json" and role "request".
struct FencedBlock {
    std::string language;
    std::string role;
    std::string text;
    // Of the opening fence, so a failure points at the example in the file.
    std::size_t line = 0;
};

// A request block and the reply block that follows it.
struct ExampleExchange {
    FencedBlock request;
    FencedBlock reply;
};

// docs/protocol.md as the test reads it: its fenced blocks and its tables.
class ProtocolReference {
public:
    static std::optional<ProtocolReference> load(const std::string& path);

    const std::string& text() const { return text_; }

    std::vector<FencedBlock> blocks(std::string_view language, std::string_view role) const;

    // Every request block with the reply block right after it, in the order of the file; a
    // request without its reply, or a reply without its request, is a fault.
    std::vector<ExampleExchange> exchanges(std::vector<std::string>& faults) const;

    // The body rows of every table whose first header cell is firstHeader, each cell trimmed.
    std::vector<std::vector<std::string>> tableRows(std::string_view firstHeader) const;

private:
    explicit ProtocolReference(std::string text);

    std::string text_;
    std::vector<FencedBlock> blocks_;
};

// The bytes a block of hexadecimal pairs spells; nullopt for anything else in it.
std::optional<std::string> hexBytes(std::string_view text);

// A table cell's `name` without its backticks; nullopt when the cell is not one such name.
std::optional<std::string> codeName(std::string_view cell);

} // namespace ondrik::testing
