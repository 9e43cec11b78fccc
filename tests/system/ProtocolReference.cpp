/*
 * Reads a Markdown text into fenced blocks and table rows that a test can compare with code. The
 * constructor splits the text into blocks once; blocks() filters that list and exchanges() pairs
 * requests with replies from it. tableRows() goes back to the stored text on each call. Two free
 * functions decode what blocks and cells hold: hexadecimal pairs and names in backticks.
 */
#include "ProtocolReference.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace ondrik::testing {

namespace {

constexpr std::string_view fence = "```";

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Walks the lines with at most one block open. The same marker opens and closes, so whatever
// follows a closing fence on its line is dropped, and a block still open at the end of the text is
// not returned.
std::vector<FencedBlock> fencedBlocks(const std::vector<std::string>& lines) {
    std::vector<FencedBlock> blocks;
    std::optional<FencedBlock> open;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = lines[index];
        if (!line.starts_with(fence)) {
            if (open) {
                open->text.append(line).append("\n");
            }
            continue;
        }
        if (open) {
            blocks.push_back(std::move(*open));
            open.reset();
            continue;
        }
        std::istringstream info{std::string(line.substr(fence.size()))};
        FencedBlock block;
        info >> block.language >> block.role;
        block.line = index + 1;
        open = std::move(block);
    }
    return blocks;
}

// "| a | b |" into its cells; a line that is no table row gives none.
std::vector<std::string> cellsOf(std::string_view line) {
    line = trimmed(line);
    // The length check keeps a lone bar, which both starts and ends with one, from passing as a
    // row.
    if (line.size() < 2 || !line.starts_with('|') || !line.ends_with('|')) {
        return {};
    }
    line = line.substr(1, line.size() - 2);
    std::vector<std::string> cells;
    for (std::size_t start = 0;;) {
        const std::size_t bar = line.find('|', start);
        // For the last cell bar is npos; substr cuts the huge count that results to the rest of
        // the line. With the outer bars gone, "| a | b |" yields "a" and "b", and "||" yields one
        // empty cell, so a table row has at least one cell.
        cells.emplace_back(trimmed(line.substr(start, bar - start)));
        if (bar == std::string_view::npos) {
            return cells;
        }
        start = bar + 1;
    }
}

bool isDelimiterRow(const std::vector<std::string>& cells) {
    return !cells.empty() && cells.front().starts_with("---");
}

} // namespace

// blocks_ is built from text_, not from the moved parameter, and relies on text_ being declared
// first in the class.
ProtocolReference::ProtocolReference(std::string text)
    : text_(std::move(text)), blocks_(fencedBlocks(linesOf(text_))) {}

std::optional<ProtocolReference> ProtocolReference::load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    return ProtocolReference(
        std::string{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()});
}

std::vector<FencedBlock> ProtocolReference::blocks(std::string_view language,
                                                   std::string_view role) const {
    std::vector<FencedBlock> found;
    for (const FencedBlock& block : blocks_) {
        if (block.language == language && block.role == role) {
            found.push_back(block);
        }
    }
    return found;
}

// Blocks with another role are passed over without ending a pair. A second request in a row
// reports the first and takes its place, so one fault does not shift the pairs after it.
std::vector<ExampleExchange> ProtocolReference::exchanges(std::vector<std::string>& faults) const {
    const auto isRequest = [](const FencedBlock& block) { return block.role == "request"; };
    const auto isReply = [](const FencedBlock& block) {
        return block.role == "reply" || block.role == "error-reply";
    };
    std::vector<ExampleExchange> found;
    std::optional<FencedBlock> pending;
    for (const FencedBlock& block : blocks_) {
        if (isRequest(block)) {
            if (pending) {
                faults.push_back("line " + std::to_string(pending->line) +
                                 ": request without reply");
            }
            pending = block;
        } else if (isReply(block)) {
            if (!pending) {
                faults.push_back("line " + std::to_string(block.line) + ": reply without request");
                continue;
            }
            found.push_back({std::move(*pending), block});
            pending.reset();
        }
    }
    if (pending) {
        faults.push_back("line " + std::to_string(pending->line) + ": request without reply");
    }
    return found;
}

std::vector<std::vector<std::string>>
ProtocolReference::tableRows(std::string_view firstHeader) const {
    std::vector<std::vector<std::string>> rows;
    bool inTable = false;
    bool wanted = false;
    for (const std::string& line : linesOf(text_)) {
        const std::vector<std::string> cells = cellsOf(line);
        if (cells.empty()) {
            inTable = false;
            continue;
        }
        // The first row of a run of table lines is its header and decides for the whole run; a
        // line that is no row ends it.
        if (!inTable) {
            inTable = true;
            wanted = cells.front() == firstHeader;
            continue;
        }
        if (wanted && !isDelimiterRow(cells)) {
            rows.push_back(cells);
        }
    }
    return rows;
}

std::optional<std::string> hexBytes(std::string_view text) {
    std::istringstream pairs{std::string(text)};
    std::string bytes;
    // Extraction skips spaces and line breaks alike, so "0a ff" gives two bytes, "0aff" gives
    // nullopt, and empty text gives an empty string.
    for (std::string pair; pairs >> pair;) {
        if (pair.size() != 2 ||
            pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
    return bytes;
}

std::optional<std::string> codeName(std::string_view cell) {
    if (cell.size() < 3 || !cell.starts_with('`') || !cell.ends_with('`')) {
        return std::nullopt;
    }
    const std::string_view name = cell.substr(1, cell.size() - 2);
    // An inner backtick means that the cell holds more than one name.
    if (name.find('`') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(name);
}

} // namespace ondrik::testing
