// table.cpp - plain-text tables and field lists (see table.h).
#include "table.h"

#include <algorithm>
#include <cstdio>

#include "zclhostext.h"
#include "zclprintable.h"

namespace zcltool {
namespace {

constexpr std::size_t kFlushBytes = 64 * 1024;

// Display width of a UTF-8 text: one column per character.
std::size_t width(const std::string &text) {
    std::size_t columns = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++columns;
    return columns;
}

// True when printable() leaves `text` as it is because it is printable ASCII.
bool plain(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Widens `widths` to hold the cells of `row` (as printable() shows them).
void widen(std::vector<std::size_t> &widths, const std::vector<std::string> &row, bool shown) {
    if (row.size() > widths.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
        const std::size_t cell =
            shown || plain(row[i]) ? width(row[i]) : width(zcltext::printable(row[i]));
        widths[i] = std::max(widths[i], cell);
    }
}

void appendCell(std::string &line, const std::string &cell, std::size_t columns, bool last) {
    line += cell;
    // A cell wider than its column (a row that changed between measuring and printing)
    // only pushes the rest of its line right.
    const std::size_t shown = width(cell);
    if (!last) line.append(std::max(columns, shown) - shown + 2, ' ');
}

// One line of `cells` (as printable() shows them when `shown`) in columns of `widths`,
// without trailing blanks.
void appendLine(std::string &out, const std::vector<std::string> &cells,
                const std::vector<std::size_t> &widths, bool shown) {
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const bool last = i + 1 == cells.size();
        if (shown || plain(cells[i]))
            appendCell(out, cells[i], widths[i], last);
        else
            appendCell(out, zcltext::printable(cells[i]), widths[i], last);
    }
    while (out.size() > start && out.back() == ' ') out.pop_back();
    out += '\n';
}

}  // namespace

std::string printable(const std::string &text) { return zcltext::printable(text); }

std::string maskSecrets(const std::string &text) {
    std::string out(zclMaskSecrets(text.c_str(), nullptr, 0), '\0');
    zclMaskSecrets(text.c_str(), &out[0], out.size() + 1);
    return out;
}

void Table::add(std::vector<std::string> row) {
    row.resize(std::max(row.size(), headings_.size()));
    for (std::string &cell : row) cell = printable(cell);
    rows_.push_back(std::move(row));
}

std::string Table::render() const {
    std::vector<std::size_t> widths;
    widen(widths, headings_, true);
    for (const auto &row : rows_) widen(widths, row, true);
    std::string out;
    appendLine(out, headings_, widths, true);
    for (const auto &row : rows_) appendLine(out, row, widths, true);
    return out;
}

StreamedTable::StreamedTable(std::vector<std::string> headings, std::FILE *file)
    : headings_(std::move(headings)), file_(file) {
    widen(widths_, headings_, true);
}

void StreamedTable::measure(const std::vector<std::string> &row) { widen(widths_, row, false); }

void StreamedTable::print(const std::vector<std::string> &row) {
    if (!headed_) {
        appendLine(buffer_, headings_, widths_, true);
        headed_ = true;
    }
    if (row.size() > widths_.size()) widths_.resize(row.size(), 0);
    // A short row is padded with empty cells, as Table::add pads it.
    if (row.size() < headings_.size()) {
        std::vector<std::string> padded = row;
        padded.resize(headings_.size());
        appendLine(buffer_, padded, widths_, false);
    } else {
        appendLine(buffer_, row, widths_, false);
    }
    if (buffer_.size() >= kFlushBytes) flush();
}

void StreamedTable::flush() {
    if (buffer_.empty()) return;
    std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
    buffer_.clear();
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
