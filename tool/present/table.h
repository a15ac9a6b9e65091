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
#include <string_view>
#include <utility>
#include <vector>

namespace zcltool {

class Table {
public:
    explicit Table(std::vector<std::string> headings) : headings_(std::move(headings)) {}
    // A row with fewer cells than headings is padded with empty cells.
    void add(std::vector<std::string> row);
    bool empty() const { return rows_.empty(); }
    const std::vector<std::string> &headings() const { return headings_; }
    // The headings and the rows, columns two blanks apart, no trailing blanks.
    std::string render() const;

private:
    std::vector<std::string> headings_;
    std::vector<std::vector<std::string>> rows_;
};

// A table whose rows wait in a temporary file instead of memory (in memory when no
// temporary file can be made): the text Table::render gives, for any number of rows.
//
//   SpooledTable table({"NODE", "PRODUCT"});
//   for (...) table.add({node, product});
//   if (!table.print(stdout)) ... the temporary file failed ...
class SpooledTable;
// Why SpooledTable::print failed, for a message.
constexpr char kSpoolFailed[] = "the table's temporary file could not be written or read";

class SpooledTable {
public:
    explicit SpooledTable(std::vector<std::string> headings);
    ~SpooledTable();
    SpooledTable(const SpooledTable &) = delete;
    SpooledTable &operator=(const SpooledTable &) = delete;
    // A row as Table::add takes it.
    void add(const std::vector<std::string_view> &row);
    void add(const std::vector<std::string> &row);
    bool empty() const { return rows_ == 0; }
    // Writes the headings and the rows to `file`; false when the temporary file could not
    // be written (then nothing is printed) or read back to the end.
    bool print(std::FILE *file);

private:
    // Appends a line of `cells` (as shown; `ascii` when all are printable ASCII) padded
    // with empty ones to `columns`, and widens the columns to them.
    void spool(const std::vector<std::string_view> &cells, std::size_t columns, bool ascii);

    Table memory_;  // the rows when there is no temporary file
    std::vector<std::size_t> widths_;
    std::FILE *spool_;
    std::string pending_;                  // rows not written to `spool_` yet
    std::vector<std::string_view> views_;  // a row of strings as add takes it
    bool spooled_ = true;                  // every write to `spool_` succeeded
    std::size_t rows_ = 0;
};

// "Label:  value" lines with the values aligned; an empty value shows as "-".
// Tables and field lists show their cells through printable().
std::string renderFields(const std::vector<std::pair<std::string, std::string>> &fields);

// `text` as a terminal may show it (zcltext::printable of zclprintable.h).
std::string printable(const std::string &text);

}  // namespace zcltool

#endif
