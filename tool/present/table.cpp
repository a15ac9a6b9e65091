// table.cpp - plain-text tables and field lists (see table.h).
#include "table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "zclprintable.h"

namespace zcltool {
namespace {

constexpr std::size_t kFlushBytes = 64 * 1024;

// Display width of a UTF-8 text: one column per character.
std::size_t width(std::string_view text) {
    std::size_t columns = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++columns;
    return columns;
}

// True when printable() leaves `text` as it is because it is printable ASCII (0x20 to
// 0x7E); eight bytes at a time, where a byte below 0x20 borrows into its top bit, and one
// of 0x7F or above has it set or sets it when one is added.
bool plain(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101, kTops = 0x8080808080808080;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (((word - 0x20 * kOnes) | (word + kOnes) | word) & kTops) return false;
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

void widen(std::vector<std::size_t> &widths, std::size_t column, std::size_t cellWidth) {
    if (column >= widths.size()) widths.resize(column + 1, 0);
    widths[column] = std::max(widths[column], cellWidth);
}

// One line of `cells` (as printable() shows them; `ascii` when all are ASCII) in columns
// of `widths`, without trailing blanks. A cell wider than its column only pushes the rest
// of its line right.
template <class Cells>
void appendLine(std::string &out, const Cells &cells, const std::vector<std::size_t> &widths,
                bool ascii = false) {
    // Room for the longest line they can make: each cell, blanks up to its column and two.
    std::size_t room = 1;
    for (std::size_t i = 0; i < cells.size(); ++i)
        room += std::string_view(cells[i]).size() + widths[i] + 2;
    const std::size_t start = out.size();
    out.resize(start + room);
    char *const begin = &out[start];
    char *at = begin;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const std::string_view cell = cells[i];
        at = std::copy(cell.begin(), cell.end(), at);
        if (i + 1 == cells.size()) break;
        const std::size_t shown = ascii ? cell.size() : width(cell);
        at = std::fill_n(at, std::max(widths[i], shown) - shown + 2, ' ');
    }
    while (at > begin && at[-1] == ' ') --at;
    *at++ = '\n';
    out.resize(at - out.data());
}

// Hands each line of `file` (without its line end) to `line`, read in blocks; false when
// reading failed or the last line has no end.
template <class Line>
bool forEachLine(std::FILE *file, Line line) {
    std::vector<char> block(kFlushBytes);
    std::string split;  // the start of a line that goes on in the next block
    std::size_t got;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0) {
        const char *at = block.data(), *end = at + got;
        for (const char *stop; at < end; at = stop + 1) {
            stop = static_cast<const char *>(std::memchr(at, '\n', end - at));
            if (!stop) {
                split.append(at, end);
                break;
            }
            if (split.empty()) {
                line(std::string_view(at, stop - at));
            } else {
                split.append(at, stop);
                line(std::string_view(split));
                split.clear();
            }
        }
    }
    return !std::ferror(file) && split.empty();
}

// Writes `text` to `file` and empties it; false when the write failed.
bool drain(std::string &text, std::FILE *file) {
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    text.clear();
    return written;
}

}  // namespace

std::string printable(const std::string &text) { return zcltext::printable(text); }

void Table::add(std::vector<std::string> row) {
    row.resize(std::max(row.size(), headings_.size()));
    for (std::string &cell : row) cell = printable(cell);
    rows_.push_back(std::move(row));
}

std::string Table::render() const {
    std::vector<std::size_t> widths;
    for (std::size_t i = 0; i < headings_.size(); ++i) widen(widths, i, width(headings_[i]));
    for (const auto &row : rows_)
        for (std::size_t i = 0; i < row.size(); ++i) widen(widths, i, width(row[i]));
    std::string out;
    appendLine(out, headings_, widths);
    for (const auto &row : rows_) appendLine(out, row, widths);
    return out;
}

// Each spooled row is 'a' when its cells are printable ASCII (one column a byte), else
// 'u', then its cells as printable() shows them (no line end and no NUL in any), each
// followed by a NUL, and a line end.
SpooledTable::SpooledTable(std::vector<std::string> headings)
    : memory_(std::move(headings)), spool_(std::tmpfile()) {
    const std::vector<std::string> &names = memory_.headings();
    for (std::size_t i = 0; i < names.size(); ++i) widen(widths_, i, width(names[i]));
    if (spool_) pending_.reserve(2 * kFlushBytes);  // a piece and the row that ends it
}

SpooledTable::~SpooledTable() {
    if (spool_) std::fclose(spool_);
}

void SpooledTable::add(const std::vector<std::string> &row) {
    views_.assign(row.begin(), row.end());
    add(views_);
}

void SpooledTable::add(const std::vector<std::string_view> &row) {
    ++rows_;
    if (!spool_) {
        memory_.add(std::vector<std::string>(row.begin(), row.end()));
        return;
    }
    const std::size_t columns = std::max(row.size(), memory_.headings().size());
    if (std::all_of(row.begin(), row.end(), plain)) {
        spool(row, columns, true);
    } else {
        std::vector<std::string> shown;
        for (const std::string_view cell : row)
            shown.push_back(zcltext::printable(std::string(cell)));
        spool(std::vector<std::string_view>(shown.begin(), shown.end()), columns, false);
    }
    if (pending_.size() >= kFlushBytes) spooled_ = drain(pending_, spool_) && spooled_;
}

void SpooledTable::spool(const std::vector<std::string_view> &cells, std::size_t columns,
                         bool ascii) {
    std::size_t bytes = 2 + columns;  // the mark, a NUL after each cell and the line end
    for (const std::string_view cell : cells) bytes += cell.size();
    const std::size_t start = pending_.size();
    pending_.resize(start + bytes);
    char *at = &pending_[start];
    *at++ = ascii ? 'a' : 'u';
    for (std::size_t i = 0; i < columns; ++i) {
        if (i < cells.size()) {
            const std::string_view cell = cells[i];
            at = std::copy(cell.begin(), cell.end(), at);
            widen(widths_, i, ascii ? cell.size() : width(cell));
        }
        *at++ = '\0';
    }
    *at = '\n';
}

bool SpooledTable::print(std::FILE *file) {
    if (!spool_) {
        std::fputs(memory_.render().c_str(), file);
        return true;
    }
    spooled_ = drain(pending_, spool_) && spooled_;
    if (!spooled_ || std::fflush(spool_) != 0 || std::fseek(spool_, 0, SEEK_SET) != 0) return false;
    std::string out;
    out.swap(pending_);  // its memory, which the spooling used
    appendLine(out, memory_.headings(), widths_);
    std::vector<std::string_view> cells;
    std::size_t read = 0;
    const bool whole = forEachLine(spool_, [&](std::string_view line) {
        cells.clear();
        for (const char *cell = line.data() + 1, *end = line.data() + line.size(); cell < end;
             cell += cells.back().size() + 1)
            cells.emplace_back(cell, std::strlen(cell));
        appendLine(out, cells, widths_, !line.empty() && line[0] == 'a');
        ++read;
        if (out.size() >= kFlushBytes) drain(out, file);
    });
    drain(out, file);
    return whole && read == rows_;
}

std::string renderFields(const std::vector<std::pair<std::string, std::string>> &fields) {
    std::size_t labelWidth = 0;
    for (const auto &field : fields) labelWidth = std::max(labelWidth, width(field.first));
    std::string out;
    for (const auto &field : fields) {
        out += field.first + ":";
        out.append(labelWidth - width(field.first) + 2, ' ');
        out += (field.second.empty() ? "-" : printable(field.second)) + "\n";
    }
    return out;
}

}  // namespace zcltool
