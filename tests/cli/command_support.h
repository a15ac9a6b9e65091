// command_support.h - expected requests and stream decoding for the command's tests.
#ifndef ZCL_TESTS_CLI_COMMAND_SUPPORT_H
#define ZCL_TESTS_CLI_COMMAND_SUPPORT_H

#include <string>
#include <vector>

#include "qarconfig.h"
#include "qarcry.h"
#include "testhost.h"

namespace zcltest {

inline std::string lookupRequest(const std::string &name) {
    return "SELECT PRODUCT FROM Z9SRV.INODESTS WHERE NODE='" + name + "'";
}

inline std::string deployHead(const std::string &name) {
    return "SELECT RETVAL, RETMSGID, RETMSGPARM FROM QAR.QARDPLY WHERE TARGETMSN = '" + name +
           "' AND COMMAND = 'SETCONFIG'";
}

inline std::string standardRequest(const std::string &name, const std::string &stream) {
    return deployHead(name) + " AND CONTEXT = '" + stream + "'";
}

inline std::string tesselRequest(const std::string &name, const std::string &config,
                                 const std::string &script, const std::string &restart) {
    std::string request = deployHead(name) + " AND PGCONFIG = '" + config;
    if (!script.empty()) request += "' AND PGSCRIPT = '" + script;
    return request + "' AND CONTEXT = 'RESTART=" + restart + "'";
}

// One entry of a configuration stream.
struct StreamEntry {
    std::string section, entry, value;
    bool operator==(const StreamEntry &o) const {
        return section == o.section && entry == o.entry && value == o.value;
    }
};

inline std::ostream &operator<<(std::ostream &out, const StreamEntry &e) {
    return out << e.section << "." << e.entry << "=" << e.value;
}

// The stream the real writer makes for one instance with these entries (a section added
// again for each entry, as the command does).
inline std::string expectedStream(const std::string &instanceName,
                                  const std::vector<StreamEntry> &entries) {
    QAR::AgentConfig config;
    QAR::InstanceConfig *instance = config.createInstance(instanceName.c_str());
    for (const StreamEntry &e : entries) {
        instance->addSection(e.section.c_str())->writeEntry(e.entry.c_str(), e.value.c_str());
    }
    QAR::String stream;
    QAR::ConfigWriter(true).writeStream(&config, stream);
    return stream.data();
}

// The stream inside a standard SETCONFIG request ("" when the request has no CONTEXT).
inline std::string contextOf(const std::string &request) {
    const std::string marker = " AND CONTEXT = '";
    const std::size_t at = request.find(marker);
    if (at == std::string::npos || request.empty() || request.back() != '\'') return "";
    const std::size_t from = at + marker.size();
    return request.substr(from, request.size() - 1 - from);
}

// A stream read back: its one instance's name and its entries in order. `ok` false when
// the stream does not read or holds other than one instance.
struct ReadStream {
    bool ok = false;
    std::string instance;
    std::vector<StreamEntry> entries;
};

inline ReadStream readStream(const std::string &stream) {
    ReadStream read;
    QAR::AgentConfig config;
    QAR::String why;
    if (!QAR::ConfigReader().readStream(stream.c_str(), config, &why)) return read;
    if (config.instanceCount() != 1) return read;
    const QAR::InstanceConfig &instance = config.instance(0);
    read.instance = instance.name().data();
    for (unsigned s = 0; s < instance.sectionCount(); ++s) {
        const QAR::ConfigSection &section = instance.section(s);
        for (unsigned e = 0; e < section.entryCount(); ++e) {
            read.entries.push_back(
                {section.name().data(), section.entryName(e).data(), section.entryValue(e).data()});
        }
    }
    read.ok = true;
    return read;
}

// The plain text of a value encrypted by the real service; "<undecryptable>" otherwise.
inline std::string decrypted(const std::string &cipher) {
    std::string copy = cipher;
    char *plain = nullptr;
    int length = 0;
    if (CRY_Decrypt(&copy[0], static_cast<int>(copy.size()), &plain, &length) != 0) {
        return "<undecryptable>";
    }
    std::string text(plain, static_cast<std::size_t>(length));
    CRY_Free(plain);
    return text;
}

// First call with `-m name -p props...` and the product lookup's answer: leaves the
// command after its second call. Returns the second call's result (or the first's when
// the first already failed).
inline int toSetconfig(Command &cmd, const std::string &product,
                       const std::vector<std::string> &props, const std::string &name = "sys1") {
    std::vector<std::string> args = {"-m", name, "-p"};
    args.insert(args.end(), props.begin(), props.end());
    const int first = cmd.start(args);
    if (first != 0 || cmd.sendSoapReq != 'Y') return first;
    return cmd.answer(productAnswer(product));
}

// The run state is back at its load values.
inline void expectRunStateCleared() {
    EXPECT_EQ(m_currentQueryType, 0);
    EXPECT_EQ(m_currentAgentInfo, nullptr);
    EXPECT_EQ(m_forceFlag, 0);
    EXPECT_EQ(m_paramList, nullptr);
    EXPECT_EQ(m_paramCount, 0);
    EXPECT_EQ(m_paramListIndex, 0);
}

// The run ended with `code` in the buffer: processed raised, nothing to send, the run
// state back at its load values.
inline void expectRunEnded(const Command &cmd, const std::string &code) {
    EXPECT_EQ(cmd.buffer(), code);
    EXPECT_EQ(cmd.processed, 'Y');
    EXPECT_EQ(cmd.sendSoapReq, 'N');
    expectRunStateCleared();
}

}  // namespace zcltest

#endif
