// table.cpp - plain-text tables and field lists (see table.h).
#include "table.h"

#include <algorithm>
#include <cstdio>

#include "zclhostext.h"
#include "zclprintable.h"

namespace zcltool {
namespace {

// Display width of a UTF-8 text: one column per character.
std::size_t width(const std::string &text) {
    std::size_t columns = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++columns;
    return columns;
}

void appendLine(std::string &out, const std::vector<std::string> &cells,
                const std::vector<std::size_t> &widths) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        if (i + 1 < cells.size()) line.append(widths[i] - width(cells[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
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
    std::vector<std::size_t> widths(headings_.size(), 0);
    for (std::size_t i = 0; i < headings_.size(); ++i) widths[i] = width(headings_[i]);
    for (const auto &row : rows_) {
        if (row.size() > widths.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
    }
    std::string out;
    appendLine(out, headings_, widths);
    for (const auto &row : rows_) appendLine(out, row, widths);
    return out;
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
