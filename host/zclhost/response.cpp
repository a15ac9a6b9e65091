// response.cpp - the response parsers: parseSoapResponseIntoArray and
// parseChildValueFromSoapResponse. The response layout and the result codes are those of
// zclresponse.h.
//
//   int rows = 0;
//   char **values = nullptr;
//   if (parseSoapResponseIntoArray(text, &rows, 3, &values) == ZCL_PARSE_OK) {
//       ... values[r * 3 + c] ...   // then free each element and the block
//   }
#include <climits>
#include <cstdlib>
#include <cstring>

#include "zclhostint.h"
#include "zclresponse.h"

namespace zclhost {
namespace {

char *heapCopy(const char *text, std::size_t size) {
    char *copy = static_cast<char *>(std::malloc(size + 1));
    if (copy) {
        std::memcpy(copy, text, size);
        copy[size] = '\0';
    }
    return copy;
}

char *heapCopy(const std::string &text) { return heapCopy(text.data(), text.size()); }

// A copy of a column's value: its one text child as it is, else its inner text.
char *valueCopy(pugi::xml_node column) {
    const pugi::xml_node text = column.first_child();
    if (!text) return heapCopy("", 0);
    if (!text.next_sibling() && text.type() == pugi::node_pcdata) {
        const char *value = text.value();
        return heapCopy(value, std::strlen(value));
    }
    return heapCopy(innerText(column));
}

// A values block being filled: everything in it is freed unless it is released.
class ValuesBlock {
public:
    explicit ValuesBlock(std::size_t count)
        : values_(static_cast<char **>(std::calloc(count ? count : 1, sizeof(char *)))),
          count_(count) {}
    ~ValuesBlock() {
        if (!values_) return;
        for (std::size_t i = 0; i < count_; ++i) std::free(values_[i]);
        std::free(values_);
    }
    bool ok() const { return values_ != nullptr; }
    bool set(std::size_t index, char *copy) {
        values_[index] = copy;
        return copy != nullptr;
    }
    char **release() {
        char **values = values_;
        values_ = nullptr;
        return values;
    }

private:
    ValuesBlock(const ValuesBlock &) = delete;
    ValuesBlock &operator=(const ValuesBlock &) = delete;
    char **values_;
    std::size_t count_;
};

// Loads the response and finds its Result element.
int openResult(const char *response, pugi::xml_document &doc, pugi::xml_node *result) {
    const std::size_t length = strnlen(response, ZCL_RESPONSE_MAX_BYTES + 1u);
    if (length > ZCL_RESPONSE_MAX_BYTES) {
        ZCLHOST_ERROR("response refused: larger than %d bytes", ZCL_RESPONSE_MAX_BYTES);
        return ZCL_PARSE_TOO_LARGE;
    }
    std::string why;
    const XmlStatus status = loadXml(doc, response, length, &why);
    if (status != XmlStatus::ok) {
        ZCLHOST_ERROR("response refused: %s", why.c_str());
        return status == XmlStatus::forbidden ? ZCL_PARSE_FORBIDDEN : ZCL_PARSE_MALFORMED;
    }
    const pugi::xml_node envelope = doc.document_element();
    const pugi::xml_node body = childNamed(envelope, "Body");
    if (!isNamed(envelope, "Envelope") || !body) {
        ZCLHOST_ERROR("response refused: not an Envelope with a Body");
        return ZCL_PARSE_MALFORMED;
    }
    if (const pugi::xml_node fault = childNamed(body, "Fault")) {
        const std::string text = innerText(childNamed(fault, "faultstring"));
        ZCLHOST_ERROR("the server answered with a Fault: %s", text.c_str());
        return ZCL_PARSE_FAULT;
    }
    *result = childNamed(body, "Result");
    if (!*result) {
        ZCLHOST_DETAIL("response without a Result");
        return ZCL_PARSE_NO_RESULT;
    }
    return ZCL_PARSE_OK;
}

// The first `count` element children of each ROW; false if a row has fewer.
bool collectColumns(pugi::xml_node result, int count, std::vector<pugi::xml_node> *columns,
                    int *rows) {
    *rows = 0;
    for (pugi::xml_node row : result.children()) {
        if (!isNamed(row, "ROW")) continue;
        int taken = 0;
        for (pugi::xml_node column : row.children()) {
            if (taken == count) break;
            if (column.type() != pugi::node_element) continue;
            columns->push_back(column);
            ++taken;
        }
        if (taken < count) {
            ZCLHOST_ERROR("row %d has %d columns, %d asked", *rows + 1, taken, count);
            return false;
        }
        ++*rows;
    }
    return true;
}

int parseIntoArray(const char *response, int *rowCount, int columnCount, char ***values) {
    pugi::xml_document doc;
    pugi::xml_node result;
    const int status = openResult(response, doc, &result);
    if (status == ZCL_PARSE_NO_RESULT) *rowCount = 0;
    if (status != ZCL_PARSE_OK) return status;
    std::vector<pugi::xml_node> columns;
    int rows = 0;
    if (!collectColumns(result, columnCount, &columns, &rows)) return ZCL_PARSE_SHORT_ROW;
    if (columns.size() > static_cast<std::size_t>(INT_MAX)) return ZCL_PARSE_TOO_LARGE;
    if (rows == 0) {
        *rowCount = 0;
        *values = nullptr;
        return ZCL_PARSE_OK;
    }
    ValuesBlock block(columns.size());
    if (!block.ok()) return ZCL_PARSE_NO_MEMORY;
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (!block.set(i, valueCopy(columns[i]))) return ZCL_PARSE_NO_MEMORY;
    *rowCount = rows;
    *values = block.release();
    return ZCL_PARSE_OK;
}

int parseChildValue(const char *column, const char *child, const char *response, char **value) {
    pugi::xml_document doc;
    pugi::xml_node result;
    const int status = openResult(response, doc, &result);
    if (status != ZCL_PARSE_OK) return status;
    const pugi::xml_node found = childNamed(childNamed(childNamed(result, "ROW"), column), child);
    if (!found) return ZCL_PARSE_OK;
    char *copy = heapCopy(innerText(found));
    if (!copy) return ZCL_PARSE_NO_MEMORY;
    *value = copy;
    return ZCL_PARSE_OK;
}

}  // namespace
}  // namespace zclhost

int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                               char ***values) {
    if (!response || !rowCount || !values || columnCount < 1) return ZCL_PARSE_ARGUMENT;
    try {
        return zclhost::parseIntoArray(response, rowCount, columnCount, values);
    } catch (const std::bad_alloc &) {
        return ZCL_PARSE_NO_MEMORY;
    }
}

int parseChildValueFromSoapResponse(const char *column, const char *child, const char *response,
                                    char **value) {
    if (!column || !child || !response || !value) return ZCL_PARSE_ARGUMENT;
    try {
        return zclhost::parseChildValue(column, child, response, value);
    } catch (const std::bad_alloc &) {
        return ZCL_PARSE_NO_MEMORY;
    }
}
