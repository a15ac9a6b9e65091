// table.cpp - plain-text tables and field lists (see table.h).
#include "table.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

// Each spooled row is its cells as printable() shows them (no line end and no NUL in
// any), each followed by a NUL, and a line end.
SpooledTable::SpooledTable(std::vector<std::string> headings)
    : memory_(std::move(headings)), spool_(std::tmpfile()) {
    widen(widths_, memory_.headings(), true);
}

SpooledTable::~SpooledTable() {
    if (spool_) std::fclose(spool_);
}

void SpooledTable::add(const std::vector<std::string> &row) {
    ++rows_;
    if (!spool_) {
        memory_.add(row);
        return;
    }
    widen(widths_, row, false);
    for (std::size_t i = 0; i < std::max(row.size(), memory_.headings().size()); ++i) {
        if (i < row.size()) {
            const std::string &cell = row[i];
            if (plain(cell))
                std::fwrite(cell.data(), 1, cell.size(), spool_);
            else
                std::fputs(zcltext::printable(cell).c_str(), spool_);
        }
        std::fputc('\0', spool_);
    }
    std::fputc('\n', spool_);
}

bool SpooledTable::print(std::FILE *file) {
    if (!spool_) {
        std::fputs(memory_.render().c_str(), file);
        return true;
    }
    if (std::fflush(spool_) != 0 || std::ferror(spool_) || std::fseek(spool_, 0, SEEK_SET) != 0)
        return false;
    std::string out;
    appendLine(out, memory_.headings(), widths_, true);
    std::vector<std::string> cells;
    char *line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    std::size_t read = 0;
    while ((length = getline(&line, &capacity, spool_)) > 0) {
        cells.clear();
        for (const char *cell = line; cell < line + length - 1; cell += cells.back().size() + 1)
            cells.emplace_back(cell);
        appendLine(out, cells, widths_, true);
        ++read;
        if (out.size() >= kFlushBytes) {
            std::fwrite(out.data(), 1, out.size(), file);
            out.clear();
        }
    }
    std::free(line);
    std::fwrite(out.data(), 1, out.size(), file);
    return read == rows_ && !std::ferror(spool_);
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
