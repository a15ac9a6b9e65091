// response.cpp - fuzz target: the response parsers. The first byte picks the column
// count (1-8), the rest is the response text. Both parsers must reach the same verdict on
// the document, and every value they hand out is a heap text of the shape promised.
#include "fuzzcheck.h"
#include "zclhost.h"
#include "zclresponse.h"

namespace {

// A verdict on the document itself, reached by both parsers before any row is read.
bool isDocumentVerdict(int status) {
    return status == ZCL_PARSE_MALFORMED || status == ZCL_PARSE_FORBIDDEN ||
           status == ZCL_PARSE_TOO_LARGE || status == ZCL_PARSE_FAULT ||
           status == ZCL_PARSE_NO_RESULT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int columns = 1 + data[0] % 8;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    int rows = -1;
    char **values = nullptr;
    const int status = parseSoapResponseIntoArray(text.c_str(), &rows, columns, &values);
    FUZZ_CHECK(status >= ZCL_PARSE_OK && status <= ZCL_PARSE_NO_MEMORY);
    FUZZ_CHECK(status != ZCL_PARSE_ARGUMENT);
    if (status == ZCL_PARSE_OK) {
        FUZZ_CHECK(rows >= 0);
        FUZZ_CHECK((rows == 0) == (values == nullptr));
        for (int i = 0; i < rows * columns; ++i) {
            FUZZ_CHECK(values[i] != nullptr);
            std::free(values[i]);
        }
        std::free(values);
    } else {
        FUZZ_CHECK(values == nullptr);
        FUZZ_CHECK(rows == (status == ZCL_PARSE_NO_RESULT ? 0 : -1));
    }

    char *value = nullptr;
    const int childStatus = parseChildValueFromSoapResponse("HOSTADDR", "NM", text.c_str(), &value);
    if (isDocumentVerdict(status) || isDocumentVerdict(childStatus))
        FUZZ_CHECK(childStatus == status);
    if (childStatus != ZCL_PARSE_OK) FUZZ_CHECK(value == nullptr);
    std::free(value);
    return 0;
}
