// testhost.cpp - the fake host of testhost.h: interposed host functions, the program's
// environment and the command driver.
#include "testhost.h"

#include <dlfcn.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "qarconfig.h"
#include "qarcry.h"
#include "zclhostext.h"

namespace zcltest {
namespace {

// The next definition of `name` after this program: libzclhost.so or libqar.so.
void *realSymbol(const char *name) {
    // RTLD_NEXT starts the search behind the object that makes this call. A default lookup would
    // find the program's own definition of the same name, and the wrapper would call itself
    // without end.
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "testhost: no real %s: %s\n", name, dlerror());
        // The callers cast and call the result at once, so a missing symbol ends the program here
        // with its name instead of a jump through null.
        std::abort();
    }
    return symbol;
}

// Taking the type from the header's declaration keeps the cast in step with the function's
// signature. The name is used unmangled, so this fits extern "C" functions only; the QAR members
// at the end pass their mangled names to realSymbol.
#define ZCLTEST_REAL(function) \
    (reinterpret_cast<decltype(&::function)>(::zcltest::realSymbol(#function)))

// A std::string must not be built from null, so null becomes "". The two look alike in a record,
// which is why the display records keep paramsNull apart.
std::string textOrEmpty(const char *text) { return text ? std::string(text) : std::string(); }

// Keeps the pointers as passed, null entries included. They are for comparing addresses, as the
// texts behind them need not outlive the call.
std::vector<const char *> addressesOf(char **params, int count) {
    std::vector<const char *> addresses;
    if (!params) return addresses;
    for (int i = 0; i < count; ++i) addresses.push_back(params[i]);
    return addresses;
}

// Copies at once, so a caller that later reuses or frees its texts does not change the record. A
// null list gives no entries whatever the count, while a null entry in a list gives "".
std::vector<std::string> copyParams(char **params, int count) {
    std::vector<std::string> copies;
    if (!params) return copies;
    for (int i = 0; i < count; ++i) copies.push_back(textOrEmpty(params[i]));
    return copies;
}

// Outputs handed out for scripted service answers, freed by CRY_Free here.
std::set<const char *> &scriptedCryOutputs() {
    // Kept outside FakeHost, because reset() overwrites that object and has to know which outputs
    // to free.
    static std::set<const char *> outputs;
    return outputs;
}

// Copies by size, since a scripted output may hold NUL bytes. The extra byte holds the terminator,
// and registering the address lets CRY_Free recognize the block as one from malloc.
char *scriptedOutput(const std::string &bytes) {
    char *output = static_cast<char *>(std::malloc(bytes.size() + 1));
    std::memcpy(output, bytes.data(), bytes.size());
    output[bytes.size()] = '\0';
    scriptedCryOutputs().insert(output);
    return output;
}

// A CRY_ call: recorded, answered by the script or by the real service.
template <class Real>
int cryCall(const char *operation, char *input, int inputLength, char **output, int *outputLength,
            const char *selector1, const char *selector2, std::deque<CryAnswer> &script,
            Real real) {
    // The inputs are noted before the answer is produced, so the record shows the caller's values
    // even where the service then writes to the output variables.
    CryCall call;
    call.operation = operation;
    // A negative length would turn into a huge size in the cast; it is recorded in inputLength
    // alone, with the input text left empty.
    if (input && inputLength >= 0) {
        call.input.assign(input, static_cast<std::size_t>(inputLength));
        // Looks at the byte just behind the counted text, so a caller has to pass a buffer of at
        // least inputLength + 1 bytes.
        call.inputNulTerminated = input[inputLength] == '\0';
    }
    call.inputLength = inputLength;
    call.inputAddress = input;
    // -1 stands for a null length pointer.
    call.outputLengthBefore = outputLength ? *outputLength : -1;
    call.outputNullBefore = output && !*output;
    call.selector1 = textOrEmpty(selector1);
    call.selector2 = textOrEmpty(selector2);
    if (!script.empty()) {
        // Copied before pop_front, which destroys the element that front() refers to.
        const CryAnswer answer = script.front();
        script.pop_front();
        call.scripted = true;
        call.rc = answer.rc;
        // A scripted failure leaves the caller's output and length as they were. On success the
        // length is the size of the bytes unless the script sets one: "abc" with length -1 reports
        // 3, with length 2 reports 2.
        if (answer.rc == 0) {
            *output = scriptedOutput(answer.output);
            *outputLength =
                answer.length >= 0 ? answer.length : static_cast<int>(answer.output.size());
            host().cryOutstanding.insert(*output);
        }
    } else {
        call.rc = real();
        // Real outputs are tracked like scripted ones, so HostTest::TearDown also notices a real
        // output that was never passed to CRY_Free.
        if (call.rc == 0 && *output) host().cryOutstanding.insert(*output);
    }
    host().cryCalls.push_back(call);
    return call.rc;
}

// The program's environment: a temporary home with a fresh key file.
class HostEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array.
        char pattern[] = "/tmp/zcl-cli-test-XXXXXX";
        const char *dir = mkdtemp(pattern);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
        const std::string key = dir_ + "/config/zcl/key";
        setenv("QAR_KEYFILE", key.c_str(), 1);
        unsetenv("ZCL_TRACE");
        unsetenv("ZCL_TRACE_FILE");
        // A fatal failure in an environment's SetUp keeps GoogleTest from running the tests, so
        // none of them starts without its key file.
        ASSERT_EQ(CRY_CreateKeyFile(key.c_str()), CRY_OK);
    }
    void TearDown() override {
        // The name is empty when mkdtemp failed, and then there is nothing to remove.
        if (dir_.empty()) return;
        // FTW_DEPTH visits the contents before their folder, which remove() needs because it
        // cannot delete a folder that still has entries. FTW_PHYS does not follow symbolic links,
        // so nothing outside the temporary folder is deleted. 16 limits the folders held open at
        // once.
        nftw(
            dir_.c_str(),
            [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }

private:
    std::string dir_;
};

::testing::Environment *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new HostEnvironment);

}  // namespace

// ---- FakeHost ---------------------------------------------------------------------------

FakeHost &host() {
    // Built on first use, so a host function called during static initialization already finds it.
    static FakeHost fake;
    return fake;
}

void FakeHost::reset() {
    // Scripted outputs never handed back stay allocated; free them so a failing test
    // does not leak into the next one's leak check.
    for (const char *output : scriptedCryOutputs()) std::free(const_cast<char *>(output));
    // The freed addresses must leave the set: malloc can hand one out again, and CRY_Free would
    // then take a real output for a scripted one.
    scriptedCryOutputs().clear();
    *this = FakeHost();
    // The assignment has already restored these flags. The call is needed for the new generation,
    // without which trace blocks would go on using flags cached from an earlier test.
    setTraceFlags(TRC1_DETAIL | TRC1_FLOW | TRC1_ERROR);
}

void FakeHost::setTraceFlags(unsigned flags) {
    traceFlags_ = flags;
    ++TRC1_generation;
    // When the counter wraps round to 0 it moves on to 1, so 0 is never the generation after this
    // call.
    if (TRC1_generation == 0) TRC1_generation = 1;
}

std::vector<std::string> FakeHost::lines() const {
    std::vector<std::string> texts;
    for (const TraceLine &line : traceLines) texts.push_back(line.text);
    return texts;
}

std::vector<std::string> FakeHost::linesOf(const std::string &function) const {
    std::vector<std::string> texts;
    for (const TraceLine &line : traceLines) {
        if (line.function == function) texts.push_back(line.text);
    }
    return texts;
}

std::vector<std::string> FakeHost::linesHolding(const std::string &needle) const {
    std::vector<std::string> texts;
    for (const TraceLine &line : traceLines) {
        // Matches anywhere in the text and respects case; an empty needle matches every line.
        if (line.text.find(needle) != std::string::npos) texts.push_back(line.text);
    }
    return texts;
}

// Keeps the recorded order, so for one plain call of a traced function the entry comes first and
// the exit with its result second.
std::vector<TraceEvent> FakeHost::eventsOf(const std::string &function) const {
    std::vector<TraceEvent> events;
    for (const TraceEvent &event : traceEvents) {
        if (event.function == function) events.push_back(event);
    }
    return events;
}

// Runs before and after each test. Setting the pointers to null after the free makes the repeated
// call harmless, and also lets a test free the record itself as long as it clears the pointer.
void clearRunState() {
    std::free(m_currentAgentInfo);
    m_currentAgentInfo = nullptr;
    std::free(m_paramList);
    m_paramList = nullptr;
    m_paramCount = 0;
    m_paramListIndex = 0;
    m_forceFlag = 0;
    m_currentQueryType = 0;
}

void HostTest::SetUp() {
    host().reset();
    clearRunState();
}

void HostTest::TearDown() {
    // The checks come before reset(), which empties these queues and sets. They are EXPECT and not
    // ASSERT, so the cleanup below still runs when one of them fails.
    EXPECT_TRUE(host().parseAnswers.empty()) << "scripted parser answers left unused";
    EXPECT_TRUE(host().encryptAnswers.empty()) << "scripted CRY_Encrypt answers left unused";
    EXPECT_TRUE(host().decryptAnswers.empty()) << "scripted CRY_Decrypt answers left unused";
    EXPECT_TRUE(host().cryOutstanding.empty()) << "a service output was not handed to CRY_Free";
    clearRunState();
    host().reset();
}

// ---- Command ----------------------------------------------------------------------------

Command::Command() : buffer_(static_cast<char *>(std::malloc(ZCL_REQUEST_BUFFER_SIZE))) {
    // Makes buffer() return "" before the first call instead of reading uninitialized memory.
    buffer_[0] = '\0';
}

Command::~Command() { std::free(buffer_); }

int Command::start(const std::vector<std::string> &args) {
    args_.clear();
    args_.push_back("zcl");
    args_.push_back("configuresystem");
    args_.insert(args_.end(), args.begin(), args.end());
    argv_.clear();
    // The addresses are taken only once args_ is complete, because a growing vector can move its
    // strings and leave these pointers dangling.
    for (std::string &arg : args_) argv_.push_back(&arg[0]);
    // argc() leaves this entry out: start({"-m", "sys1"}) gives five pointers and an argc of 4.
    argv_.push_back(nullptr);
    return call("", 0, 0);
}

int Command::answer(const std::string &response, int status) {
    return call(response.c_str(), status, 1);
}

int Command::call(const char *response, int status, int continuation) {
    std::strcpy(buffer_, "stale text");
    processed = 'N';
    sendSoapReq = 'N';
    // A call without an earlier start() gets the bare command line with an argc of 2. It stays in
    // place for later calls until start() replaces it.
    if (argv_.empty()) {
        args_ = {"zcl", "configuresystem"};
        for (std::string &arg : args_) argv_.push_back(&arg[0]);
        argv_.push_back(nullptr);
    }
    // The continuation word is passed as the address of this function's own parameter, so a change
    // the command makes to it ends here; start() and answer() choose the word anew for each call.
    result = configuresystem(argc(), argv_.data(), &buffer_, response, status, &continuation,
                             &processed, &sendSoapReq);
    return result;
}

// ---- responses --------------------------------------------------------------------------

namespace {
// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b&c
// becomes a&lt;b&amp;c.
std::string xmlEscaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
}  // namespace

std::string soapRows(const std::vector<std::string> &columns,
                     const std::vector<std::vector<std::string>> &rows) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Envelope><Body><Result>";
    for (const std::vector<std::string> &row : rows) {
        xml += "<ROW>";
        // Stops at the shorter of the two lists. Columns A and B with the single value 1 give a
        // row with only an A element; B is absent, not empty. Column names are written unescaped
        // and so must be valid element names.
        for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c) {
            xml += "<" + columns[c] + ">" + xmlEscaped(row[c]) + "</" + columns[c] + ">";
        }
        xml += "</ROW>";
    }
    return xml + "</Result></Body></Envelope>";
}

std::string deployAnswer(const std::string &retval, const std::string &msgId,
                         const std::string &msgParms) {
    // With the default arguments the two message columns are present but empty.
    return soapRows({"RETVAL", "RETMSGID", "RETMSGPARM"}, {{retval, msgId, msgParms}});
}

std::string productAnswer(const std::string &product) { return soapRows({"PRODUCT"}, {{product}}); }

RequestBuffer::RequestBuffer()
    : buffer_(static_cast<char *>(std::malloc(ZCL_REQUEST_BUFFER_SIZE))) {
    buffer_[0] = '\0';
}

RequestBuffer::~RequestBuffer() { std::free(buffer_); }

void RequestBuffer::set(const std::string &text) {
    // The copy includes the terminator, so the text has to be shorter than
    // ZCL_REQUEST_BUFFER_SIZE.
    std::memcpy(buffer_, text.c_str(), text.size() + 1);
}

}  // namespace zcltest

// ---- the interposed host functions ------------------------------------------------------

using zcltest::host;

extern "C" {

// TRC1_generation stays libzclhost's own variable (a second definition here would be two
// globals of one name); setTraceFlags bumps it, and the library's blocks read it.

unsigned int TRC1_Sync(TRC1_Block *block) {
    // Flags and generation are stored together, which marks the block as current until
    // setTraceFlags moves the generation on.
    block->flags = host().traceFlags();
    block->generation = TRC1_generation;
    return block->flags;
}

void TRC1_Event(TRC1_Block *block, int line, int kind, ...) {
    zcltest::TraceEvent event;
    event.function = zcltest::textOrEmpty(block->function);
    event.kind = kind;
    // The extra argument exists only for kind 1; reading one for another kind would be undefined
    // behaviour.
    if (kind == 1) {
        va_list args;
        va_start(args, kind);
        event.result = va_arg(args, int);
        va_end(args);
    }
    host().traceEvents.push_back(event);
    if (host().forwardTrace) {
        // A variable argument list cannot be handed on through "...", so each form of the call is
        // written out.
        if (kind == 1)
            ZCLTEST_REAL(TRC1_Event)(block, line, kind, event.result);
        else
            ZCLTEST_REAL(TRC1_Event)(block, line, kind);
    }
}

namespace {

// Formats twice, first to measure and then to write. The first pass uses up `args`, so the second
// needs its own copy. For "%d rows" with 12 the length is 7, and the second pass writes 8 bytes,
// the last being a NUL on the string's own terminator. A formatting error gives an empty text.
std::string formatTraceText(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0u, '\0');
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

}  // namespace

void TRC1_Printf(TRC1_Block *block, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatTraceText(format, args);
    va_end(args);
    host().traceLines.push_back({zcltest::textOrEmpty(block->function), text, 0u});
    // The text is already formatted and goes through "%s", so a percent sign in it is not taken
    // for a new conversion.
    if (host().forwardTrace) ZCLTEST_REAL(TRC1_Printf)(block, line, "%s", text.c_str());
}

void TRC1_PrintfLevel(TRC1_Block *block, int line, unsigned int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatTraceText(format, args);
    va_end(args);
    host().traceLines.push_back({zcltest::textOrEmpty(block->function), text, level});
    if (host().forwardTrace) ZCLTEST_REAL(TRC1_PrintfLevel)(block, line, level, "%s", text.c_str());
}

int getUserAuthorization(void) {
    ++host().authorizationCalls;
    return host().authorization;
}

int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                               char ***values) {
    zcltest::ParseCall call;
    call.response = zcltest::textOrEmpty(response);
    call.columns = columnCount;
    if (!host().parseAnswers.empty()) {
        const zcltest::ParseAnswer answer = host().parseAnswers.front();
        host().parseAnswers.pop_front();
        call.scripted = true;
        call.rc = answer.rc;
        // Without fillOnFailure a scripted failure leaves *rowCount and *values untouched, and the
        // record keeps 0 rows.
        if (answer.rc == 0 || answer.fillOnFailure) {
            // The division drops an incomplete last row: 7 values in 3 columns make 2 rows. The
            // inner test avoids dividing by zero when no columns are asked for.
            const int rows = answer.rows >= 0 ? answer.rows
                                              : static_cast<int>(answer.values.size()) /
                                                    (columnCount > 0 ? columnCount : 1);
            char **array = nullptr;
            const int count = rows * columnCount;
            // An answer without cells hands out a null array, not an empty allocation.
            if (count > 0) {
                array = static_cast<char **>(std::malloc(sizeof(char *) * count));
                for (int i = 0; i < count; ++i) {
                    const std::size_t at = static_cast<std::size_t>(i);
                    // Each text is a heap block of its own, and no pointer to it is kept here, so
                    // the caller owns the texts and the array. Cells beyond the scripted values
                    // become "": 2 rows of 3 columns with 4 values end in two empty texts.
                    array[i] = strdup(at < answer.values.size() ? answer.values[at].c_str() : "");
                }
            }
            *rowCount = rows;
            *values = array;
            call.rows = rows;
        }
    } else {
        call.rc = ZCLTEST_REAL(parseSoapResponseIntoArray)(response, rowCount, columnCount, values);
        call.rows = *rowCount;
    }
    host().parseCalls.push_back(call);
    return call.rc;
}

int parseChildValueFromSoapResponse(const char *column, const char *child, const char *response,
                                    char **value) {
    return ZCLTEST_REAL(parseChildValueFromSoapResponse)(column, child, response, value);
}

void displayMsg(const char *key, char **params, const char *catalogFile, int one, int paramCount,
                int displayOption) {
    zcltest::DisplayMsgCall call;
    call.key = zcltest::textOrEmpty(key);
    call.paramsNull = params == nullptr;
    // Reads paramCount entries, so a list that is not null must hold at least that many.
    call.params = zcltest::copyParams(params, paramCount);
    call.paramAddresses = zcltest::addressesOf(params, paramCount);
    call.catalog = zcltest::textOrEmpty(catalogFile);
    call.one = one;
    call.paramCount = paramCount;
    call.displayOption = displayOption;
    host().displayMsgCalls.push_back(call);
    if (host().forwardDisplay) {
        ZCLTEST_REAL(displayMsg)(key, params, catalogFile, one, paramCount, displayOption);
    }
}

void displayCliXmlMsg(const char *messageId, char **params, const char *catalogFile,
                      int paramCount) {
    zcltest::CliXmlMsgCall call;
    call.messageId = zcltest::textOrEmpty(messageId);
    call.paramsNull = params == nullptr;
    call.params = zcltest::copyParams(params, paramCount);
    call.paramAddresses = zcltest::addressesOf(params, paramCount);
    call.catalog = zcltest::textOrEmpty(catalogFile);
    call.paramCount = paramCount;
    host().cliXmlMsgCalls.push_back(call);
    if (host().forwardDisplay) {
        ZCLTEST_REAL(displayCliXmlMsg)(messageId, params, catalogFile, paramCount);
    }
}

void vOutputResourceData(char **texts, int passThrough, int one, int alsoOne, char **headings,
                         int zero) {
    zcltest::OutputCall call;
    call.text = texts ? zcltest::textOrEmpty(texts[0]) : std::string();
    call.passThrough = passThrough;
    call.one = one;
    call.alsoOne = alsoOne;
    call.heading = headings ? zcltest::textOrEmpty(headings[0]) : std::string();
    call.zero = zero;
    host().outputCalls.push_back(call);
    if (host().forwardDisplay) {
        ZCLTEST_REAL(vOutputResourceData)(texts, passThrough, one, alsoOne, headings, zero);
    }
}

int wrxcnmnt(CNT1_Contents *contents, int reserved) {
    // Keeps the pointer and not a copy, so the record can be read only while the registered
    // contents exist.
    host().registrations.push_back({contents, reserved});
    return ZCLTEST_REAL(wrxcnmnt)(contents, reserved);
}

int CRY_Encrypt(char *input, int inputLength, char **output, int *outputLength,
                const char *selector1, const char *selector2) {
    // The lambda captures by reference, which is sound because cryCall runs it before returning,
    // and only when no scripted answer is left.
    return zcltest::cryCall("encrypt", input, inputLength, output, outputLength, selector1,
                            selector2, host().encryptAnswers, [&] {
                                return ZCLTEST_REAL(CRY_Encrypt)(
                                    input, inputLength, output, outputLength, selector1, selector2);
                            });
}

int CRY_Decrypt(char *input, int inputLength, char **output, int *outputLength) {
    return zcltest::cryCall(
        "decrypt", input, inputLength, output, outputLength, nullptr, nullptr,
        host().decryptAnswers,
        [&] { return ZCLTEST_REAL(CRY_Decrypt)(input, inputLength, output, outputLength); });
}

void CRY_Free(char *output) {
    ++host().cryFrees;
    host().cryOutstanding.erase(output);
    // erase() returns 1 for an address that scriptedOutput registered, and this decides who frees
    // it: a block from malloc goes to free(), any other goes back to the real service.
    if (zcltest::scriptedCryOutputs().erase(output)) {
        std::free(output);
        return;
    }
    ZCLTEST_REAL(CRY_Free)(output);
}

}  // extern "C"

// The configuration objects' two failure points, on demand.
QAR::InstanceConfig *QAR::AgentConfig::createInstance(const QAR::String &name) {
    // Counted before the possible throw, so failed attempts are included.
    ++host().createInstanceCalls;
    if (host().failCreateInstance) throw std::bad_alloc();
    using Real = QAR::InstanceConfig *(*)(QAR::AgentConfig *, const QAR::String &);
    // This is a C++ member, so it is found by its mangled name, which encodes the parameter types:
    // a changed signature needs a new string here, or realSymbol aborts. The cast passes the
    // object as an ordinary first argument. The lookup runs once, at the first call that is
    // forwarded.
    static const Real real = reinterpret_cast<Real>(
        zcltest::realSymbol("_ZN3QAR11AgentConfig14createInstanceERKNS_6StringE"));
    return real(this, name);
}

bool QAR::ConfigWriter::writeStream(QAR::AgentConfig *config, QAR::String &stream) {
    // Returns before touching `stream`, so the caller finds it unchanged after this failure.
    if (host().failWriteStream) return false;
    using Real = bool (*)(QAR::ConfigWriter *, QAR::AgentConfig *, QAR::String &);
    static const Real real = reinterpret_cast<Real>(
        zcltest::realSymbol("_ZN3QAR12ConfigWriter11writeStreamEPNS_11AgentConfigERNS_6StringE"));
    return real(this, config, stream);
}
