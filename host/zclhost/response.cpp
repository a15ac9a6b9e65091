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

// Uses malloc because the caller releases each value with free. Size 0 gives a one-byte empty
// string, so null means that memory ran out and never an empty value.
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
    // An empty column has a null first child, whose type is node_null, so it takes the innerText
    // path. A single text or CDATA child is copied straight from the document without a temporary
    // std::string.
    const pugi::xml_node text = column.first_child();
    const pugi::xml_node_type type = text.type();
    if ((type == pugi::node_pcdata || type == pugi::node_cdata) && !text.next_sibling()) {
        const char *value = text.value();
        return heapCopy(value, std::strlen(value));
    }
    return heapCopy(innerText(column));
}

// A values block being filled, grown as rows come: everything in it is freed unless it
// is released.
class ValuesBlock {
public:
    ValuesBlock() = default;
    ~ValuesBlock() {
        for (std::size_t i = 0; i < count_; ++i) std::free(values_[i]);
        std::free(values_);
    }
    std::size_t count() const { return count_; }
    // Takes `copy` (a malloc'ed text or null); false when it is null or no room is left.
    bool add(char *copy) {
        if (!copy) return false;
        if (count_ == capacity_ && !grow()) {
            // The block took ownership on entry, so a copy it cannot store is freed here.
            std::free(copy);
            return false;
        }
        values_[count_++] = copy;
        return true;
    }
    // The block, of exactly count() pointers, now the caller's.
    char **release() {
        // Runs only after at least one row was stored, so the size is not zero. If the shrink
        // fails, the old block is still valid and is handed out as it is.
        if (void *fitted = std::realloc(values_, count_ * sizeof(char *)))
            values_ = static_cast<char **>(fitted);
        char **values = values_;
        // With a null pointer and a count of 0, the destructor no longer frees what the caller now
        // owns.
        values_ = nullptr;
        count_ = 0;
        return values;
    }

private:
    // A copy would hold the same pointers, and both destructors would free them.
    ValuesBlock(const ValuesBlock &) = delete;
    ValuesBlock &operator=(const ValuesBlock &) = delete;
    bool grow() {
        // Capacity goes 1024, 2048, 4096: 1000 rows of 3 columns need 3000 pointers, so three
        // allocations.
        const std::size_t capacity = capacity_ ? 2 * capacity_ : 1024;
        // The result is held apart from values_: when realloc fails, the old block is still there
        // for the destructor to free.
        void *grown = std::realloc(values_, capacity * sizeof(char *));
        if (!grown) return false;
        values_ = static_cast<char **>(grown);
        capacity_ = capacity;
        return true;
    }
    char **values_ = nullptr;
    // The first count_ of capacity_ slots hold owned texts; the slots after them are uninitialised
    // and must not be freed.
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

// Loads the response and finds its Result element.
int openResult(const char *response, pugi::xml_document &doc, pugi::xml_node *result) {
    // Looking one byte past the limit tells a text of exactly the maximum from a longer one,
    // without scanning the rest.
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
    // Tested before Result, so an answer holding both is reported as a fault.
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

// Copies the first `count` element children of a ROW into `block`.
int copyRow(pugi::xml_node row, int count, ValuesBlock *block) {
    int taken = 0;
    // Text and comments between columns are skipped without being counted, and columns after the
    // first `count` are ignored. A null node means the row ended early.
    for (pugi::xml_node column = row.first_child(); taken < count; column = column.next_sibling()) {
        const pugi::xml_node_type type = column.type();
        if (type == pugi::node_null) break;
        if (type != pugi::node_element) continue;
        if (!block->add(valueCopy(column))) return ZCL_PARSE_NO_MEMORY;
        ++taken;
    }
    return taken == count ? ZCL_PARSE_OK : ZCL_PARSE_SHORT_ROW;
}

// The outputs are set at the end, once every row is copied; on failure the local block frees the
// rows gathered so far. An answer without a Result still sets the row count to 0.
int parseIntoArray(const char *response, int *rowCount, int columnCount, char ***values) {
    pugi::xml_document doc;
    pugi::xml_node result;
    int status = openResult(response, doc, &result);
    if (status == ZCL_PARSE_NO_RESULT) *rowCount = 0;
    if (status != ZCL_PARSE_OK) return status;
    ValuesBlock block;
    int rows = 0;
    for (pugi::xml_node row = result.first_child(); row; row = row.next_sibling()) {
        if (!isNamed(row, "ROW")) continue;
        status = copyRow(row, columnCount, &block);
        if (status == ZCL_PARSE_SHORT_ROW) {
            // Each earlier row added exactly columnCount values, so the remainder belongs to this
            // row: 8 values after 2 rows of 3 leave 2.
            const std::size_t taken = block.count() - static_cast<std::size_t>(rows) * columnCount;
            ZCLHOST_ERROR("row %d has %zu columns, %d asked", rows + 1, taken, columnCount);
        }
        if (status != ZCL_PARSE_OK) return status;
        // Keeps rows * columnCount within int, so a caller can index with r * columnCount + c. For
        // 3 columns the limit is 715827882 rows.
        if (rows == INT_MAX / columnCount) return ZCL_PARSE_TOO_LARGE;
        ++rows;
    }
    *rowCount = rows;
    *values = rows ? block.release() : nullptr;
    return ZCL_PARSE_OK;
}

int parseChildValue(const char *column, const char *child, const char *response, char **value) {
    pugi::xml_document doc;
    pugi::xml_node result;
    const int status = openResult(response, doc, &result);
    if (status != ZCL_PARSE_OK) return status;
    const pugi::xml_node found = childNamed(childNamed(childNamed(result, "ROW"), column), child);
    // A missing ROW, column or child counts as success and leaves *value untouched, so the caller
    // should set it beforehand to notice this.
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
    // A columnCount of at least 1 is also what the division in parseIntoArray relies on.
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
        // Memory can run out in two ways, a null from heapCopy or a bad_alloc from the string
        // work; both reach the caller as ZCL_PARSE_NO_MEMORY.
        return zclhost::parseChildValue(column, child, response, value);
    } catch (const std::bad_alloc &) {
        return ZCL_PARSE_NO_MEMORY;
    }
}
