// table.h - plain-text tables and field lists with aligned columns, for the terminal.
//
//   Table table({"NODE", "PRODUCT"});
//   table.add({"db1:UD", "UD"});
//   std::fputs(table.render().c_str(), stdout);
//   // NODE    PRODUCT
//   // db1:UD  UD
#ifndef ZCL_TOOL_TABLE_H
#define ZCL_TOOL_TABLE_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zcltool {

class Table {
public:
    explicit Table(std::vector<std::string> headings) : headings_(std::move(headings)) {}
    // A row with fewer cells than headings is padded with empty cells.
    void add(std::vector<std::string> row);
    bool empty() const { return rows_.empty(); }
    // The headings and the rows, columns two blanks apart, no trailing blanks.
    std::string render() const;

private:
    std::vector<std::string> headings_;
    std::vector<std::vector<std::string>> rows_;
};

// The text Table::render gives, written row by row without holding the rows: every row is
// measured first, then printed in the same order (a source read twice).
//
//   StreamedTable table({"NODE", "PRODUCT"});
//   for (...) table.measure({node, product});
//   for (...) table.print({node, product});   // the headings come before the first row
//   table.flush();
class StreamedTable {
public:
    StreamedTable(std::vector<std::string> headings, std::FILE *file);
    ~StreamedTable() { flush(); }
    StreamedTable(const StreamedTable &) = delete;
    StreamedTable &operator=(const StreamedTable &) = delete;
    // A row as Table::add takes it.
    void measure(const std::vector<std::string> &row);
    void print(const std::vector<std::string> &row);
    void flush();

private:
    std::vector<std::string> headings_;
    std::vector<std::size_t> widths_;
    std::FILE *file_;
    std::string buffer_;
    bool headed_ = false;
};

// "Label:  value" lines with the values aligned; an empty value shows as "-".
// Tables and field lists show their cells through printable().
std::string renderFields(const std::vector<std::pair<std::string, std::string>> &fields);

// `text` as a terminal may show it (zcltext::printable of zclprintable.h).
std::string printable(const std::string &text);

// `text` with every value registered as a secret (zclAddSecret) shown as ***.
std::string maskSecrets(const std::string &text);

}  // namespace zcltool

#endif
