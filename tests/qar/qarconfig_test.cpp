// Tests of the configuration objects and the configuration stream.
#include "qarconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../support/mutate.h"

namespace {

using Entry = std::pair<std::string, std::string>;
// These structs are plain copies of the configuration objects. They let a test write its expected
// content as nested braces and compare whole configurations with one ==.
struct SectionData {
    std::string name;
    // A list of pairs and not a map, because the order of the entries and repeated names are part
    // of what is tested.
    std::vector<Entry> entries;
};
struct InstanceData {
    std::string name;
    std::vector<SectionData> sections;
};
using ConfigData = std::vector<InstanceData>;

// Passes the length along, so the text's end is not looked for by a terminator.
QAR::String str(const std::string &bytes) {
    return QAR::String(bytes.data(), static_cast<unsigned>(bytes.size()));
}
std::string bytesOf(const QAR::String &s) { return std::string(s.data(), s.length()); }

// Builds the configuration through its public calls. Section names within one instance must differ
// in the data: addSection returns the existing section for a repeated name, so two such sections
// would merge and no longer compare equal to the data. Repeated instance names are fine.
void fill(QAR::AgentConfig &config, const ConfigData &data) {
    for (const InstanceData &instance : data) {
        QAR::InstanceConfig *target = config.createInstance(str(instance.name));
        for (const SectionData &section : instance.sections) {
            QAR::ConfigSection *into = target->addSection(str(section.name));
            for (const Entry &entry : section.entries)
                into->writeEntry(str(entry.first), str(entry.second));
        }
    }
}

// The reverse of fill. It walks by index in stored order, so comparing the result with the data
// checks order as well as content.
ConfigData dataOf(const QAR::AgentConfig &config) {
    ConfigData out;
    for (unsigned i = 0; i < config.instanceCount(); ++i) {
        const QAR::InstanceConfig &instance = config.instance(i);
        InstanceData copy{bytesOf(instance.name()), {}};
        for (unsigned j = 0; j < instance.sectionCount(); ++j) {
            const QAR::ConfigSection &section = instance.section(j);
            SectionData sectionCopy{bytesOf(section.name()), {}};
            for (unsigned k = 0; k < section.entryCount(); ++k)
                sectionCopy.entries.emplace_back(bytesOf(section.entryName(k)),
                                                 bytesOf(section.entryValue(k)));
            copy.sections.push_back(std::move(sectionCopy));
        }
        out.push_back(std::move(copy));
    }
    return out;
}

// These operators sit in the same namespace as their types, where the comparison of std::vector
// finds them by argument-dependent lookup. Without them two ConfigData values could not be
// compared.
bool operator==(const SectionData &a, const SectionData &b) {
    return a.name == b.name && a.entries == b.entries;
}
bool operator==(const InstanceData &a, const InstanceData &b) {
    return a.name == b.name && a.sections == b.sections;
}

std::string writeStream(const ConfigData &data, bool compact) {
    QAR::AgentConfig config;
    fill(config, data);
    QAR::String stream;
    // EXPECT and not ASSERT, because a fatal check can't be used in a function that returns a
    // value. After a failed write the text returned is whatever the stream holds.
    EXPECT_TRUE(QAR::ConfigWriter(compact).writeStream(&config, stream));
    return bytesOf(stream);
}

// Byte 0 is left out because the reader refuses a NUL byte in a text.
std::string allBytesButNul() {
    std::string bytes;
    // The counter is an int: an unsigned char would wrap from 255 to 0 and the loop would not end.
    for (int b = 1; b <= 255; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// Only printable ASCII without the single quote, plus line ends when allowed.
void expectStreamAlphabet(const std::string &stream, bool lineEndsAllowed) {
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // Plain char may be signed, which would turn bytes from 0x80 up into negative numbers and
        // print misleading values.
        unsigned char c = static_cast<unsigned char>(stream[i]);
        SCOPED_TRACE("byte " + std::to_string(i));
        EXPECT_NE(c, '\'');
        EXPECT_NE(c, '\0');
        // Must come before the range check, since a line feed is 0x0A and lies below 0x20.
        if (c == '\n' && lineEndsAllowed) continue;
        EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << "byte value " << int(c);
    }
}

TEST(ConfigObjects, KeepOrderAndRepeatedEntries) {
    QAR::AgentConfig config;
    // Created in the order b, a, and with section Z before A, so that any sorting inside the
    // objects would show.
    QAR::InstanceConfig *second = config.createInstance("b");
    QAR::InstanceConfig *first = config.createInstance("a");
    second->addSection("Z")->writeEntry("k", "1");
    second->addSection("A")->writeEntry("k", "2");
    second->addSection("Z")->writeEntry("k", "3");  // repeated entry name is kept again
    // The third addSection call found the first Z again: there are two sections, not three, and
    // the value 3 follows 1 in Z under the same entry name.
    ConfigData expected = {{"b", {{"Z", {{"k", "1"}, {"k", "3"}}}, {"A", {{"k", "2"}}}}},
                           {"a", {}}};
    EXPECT_EQ(dataOf(config), expected);
    EXPECT_EQ(first->sectionCount(), 0u);
}

TEST(ConfigObjects, AddSectionReturnsTheExistingSectionOfThatName) {
    QAR::InstanceConfig instance("i");
    QAR::ConfigSection *db = instance.addSection("DB");
    EXPECT_NE(db, nullptr);
    // The same pointer comes back, so a caller may add a section by name without first asking
    // whether it exists.
    EXPECT_EQ(instance.addSection("DB"), db);
    EXPECT_NE(instance.addSection("db"), db);  // names are case-sensitive
    EXPECT_EQ(instance.sectionCount(), 2u);
}

// Among many sections each name still finds its own, whatever it shares with others.
TEST(ConfigObjects, AddSectionFindsEachNameAmongMany) {
    QAR::InstanceConfig instance("i");
    QAR::InstanceConfig other("j");
    // Names that a careless comparison would mix up: empty, prefixes of one another, a blank
    // before or after, another letter case, and a byte above ASCII. With the 2000 numbered ones
    // they make 2008 sections.
    const std::vector<std::string> names = {"", "S", "S1", "S10", "S1 ", " S1", "s1", "S\xff"};
    std::vector<std::string> all = names;
    for (int i = 0; i < 2000; ++i) all.push_back("sec" + std::to_string(i));
    std::vector<QAR::ConfigSection *> first;
    // The pointers are collected while the instance is still growing. The checks below then also
    // prove that adding sections doesn't move the earlier ones.
    for (const std::string &name : all) first.push_back(instance.addSection(name.c_str()));
    ASSERT_EQ(instance.sectionCount(), all.size());
    // Counts down with an unsigned index: the test happens before the decrement, so the body sees
    // 2007 down to 0 and the loop ends without wrapping.
    for (std::size_t i = all.size(); i-- > 0;) {
        SCOPED_TRACE(all[i]);
        EXPECT_EQ(instance.addSection(all[i].c_str()), first[i]);
        EXPECT_EQ(std::string(instance.section(static_cast<unsigned>(i)).name().data()), all[i]);
        EXPECT_EQ(&instance.section(static_cast<unsigned>(i)), first[i]);
    }
    EXPECT_EQ(instance.sectionCount(), all.size());
    // Another instance keeps its own sections of the same names.
    EXPECT_NE(other.addSection("S1"), first[2]);
    EXPECT_EQ(other.sectionCount(), 1u);
}

TEST(ConfigObjects, CreateInstanceWithRepeatedNameAddsAnother) {
    QAR::AgentConfig config;
    QAR::InstanceConfig *one = config.createInstance("");
    // Unlike addSection, createInstance doesn't look for an existing name, so two instances called
    // "" stand side by side.
    QAR::InstanceConfig *two = config.createInstance("");
    EXPECT_NE(one, two);
    EXPECT_EQ(config.instanceCount(), 2u);
    config.clear();
    EXPECT_EQ(config.instanceCount(), 0u);
}

TEST(ConfigStream, CompactLayout) {
    ConfigData data = {{"db1", {{"DB", {{"Password", "v"}}}}}};
    EXPECT_EQ(
        writeStream(data, true),
        R"({"instances":[{"name":"db1","sections":[{"name":"DB","entries":[["Password","v"]]}]}]})");
    // With no instances the key is still written, and the reader depends on that: it refuses a
    // stream that is just {}.
    EXPECT_EQ(writeStream({}, true), R"({"instances":[]})");
    // Quote and high bytes are escaped; each byte is one code point.
    EXPECT_EQ(writeStream({{"it's", {}}}, true),
              R"({"instances":[{"name":"it\u0027s","sections":[]}]})");
    // So are the XML specials: the stream passes a request's XML layer unchanged.
    EXPECT_EQ(writeStream({{"a&b<c>", {}}}, true),
              R"({"instances":[{"name":"a\u0026b\u003cc\u003e","sections":[]}]})");
    EXPECT_EQ(writeStream({{"\xc3\xa9\xff", {}}}, true),
              R"({"instances":[{"name":"\u00c3\u00a9\u00ff","sections":[]}]})");
}

TEST(ConfigStream, IndentedLayoutUsesTwoBlanks) {
    // An empty list stays on one line as [], and no line end follows the last brace.
    std::string stream = writeStream({{"i", {}}}, false);
    EXPECT_EQ(stream,
              "{\n  \"instances\": [\n    {\n      \"name\": \"i\",\n"
              "      \"sections\": []\n    }\n  ]\n}");
}

TEST(ConfigStream, RoundTripsAnyByteButNul) {
    const std::string all = allBytesButNul();
    // Every row must come back equal in both layouts. The names carry the difficult bytes as well
    // as the values, because instance, section and entry names go through the same escaping.
    struct Row {
        const char *what;
        ConfigData data;
    } rows[] = {
        {"empty configuration", {}},
        {"empty names and values", {{"", {{"", {{"", ""}}}}}}},
        {"quotes", {{"o'x", {{"S'\"", {{"k'", "it's \"quoted\""}, {"'", "''"}}}}}}},
        {"separators", {{"a=b", {{"A.B", {{"C.D=E", "x=y.z=="}, {"=", "."}}}}}}},
        {"line ends and tabs", {{"i\n", {{"s\r\n", {{"k\t", "line1\nline2\r\n"}}}}}}},
        {"non-ASCII and invalid UTF-8",
         {{"\xc3\xa9t\xc3\xa9", {{"\xff\xfe", {{"\xc3", "\x80\xbf\xed\xa0\x80\xf4\x90"}}}}}}},
        {"backslashes and escapes", {{"\\", {{"\\u0027", {{"\\\"", "\\n\\\\'"}}}}}}},
        {"all bytes 1..255", {{all, {{all, {{all, all}}}}}}},
        {"order of many",
         {{"z", {{"s2", {{"b", "1"}, {"a", "2"}, {"b", "3"}}}, {"s1", {}}}},
          {"y", {{"s", {{"only", "4"}}}}},
          {"z", {}}}},
    };
    for (const Row &row : rows) {
        for (bool compact : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (compact ? " (compact)" : " (indented)"));
            std::string stream = writeStream(row.data, compact);
            // Line ends are allowed in the indented layout only, where the layout itself puts
            // them; in the compact one even a line feed is an error.
            expectStreamAlphabet(stream, !compact);
            if (compact) {
                EXPECT_EQ(stream.find('\n'), std::string::npos);
            }

            // A new target for each read, as the reader refuses a configuration that already holds
            // instances.
            QAR::AgentConfig back;
            QAR::String why;
            ASSERT_TRUE(QAR::ConfigReader().readStream(str(stream), back, &why)) << bytesOf(why);
            EXPECT_EQ(dataOf(back), row.data);
        }
    }
}

TEST(ConfigStream, WriterReplacesTheStreamAndRefusesNull) {
    QAR::String stream("previous text");
    // A null configuration fails before the output is touched, so the previous text stays. A
    // successful write replaces the text and doesn't append to it.
    EXPECT_FALSE(QAR::ConfigWriter(true).writeStream(nullptr, stream));
    EXPECT_EQ(bytesOf(stream), "previous text");
    QAR::AgentConfig config;
    EXPECT_TRUE(QAR::ConfigWriter(true).writeStream(&config, stream));
    EXPECT_EQ(bytesOf(stream), R"({"instances":[]})");
}

TEST(ConfigStream, ReaderRefusesWhatIsNotTheLayout) {
    // The inside of a valid instance. One row puts it before a broken one, to prove that the
    // message counts to the right place: instance 2, section 1, entry 1, all counted from 1.
    const std::string good = R"("name":"i","sections":[{"name":"S","entries":[["k","v"]]}])";
    struct Row {
        std::string stream;
        const char *because;  // part of the error text
    } rows[] = {
        {"", "not valid JSON"},
        {"{", "not valid JSON"},
        {R"({"instances":[]} x)", "not valid JSON"},
        {R"({"instances":[],})", "not valid JSON"},
        {R"({"instances":["\ud800"]})", "not valid JSON"},  // lone surrogate
        {"[]", "the stream is not an object"},
        {"{}", "the stream has no instances"},
        {R"({"instances":[],"more":1})", "the stream has unknown keys"},
        {R"({"instances":{}})", "instances is not an array"},
        {R"({"instances":[[]]})", "instance 1 is not an object"},
        {R"({"instances":[{"name":"i"}]})", "instance 1 has no sections"},
        {R"({"instances":[{"name":1,"sections":[]}]})", "instance 1 name is not a text"},
        {R"({"instances":[{"name":"i","sections":[],"x":0}]})", "instance 1 has unknown keys"},
        {R"({"instances":[{"name":"i","name":"j","sections":[]}]})", "repeated key"},
        {R"({"instances":[{"name":"i","sections":[{"name":"S"}]}]})",
         "instance 1, section 1 has no entries"},
        {R"({"instances":[{)" + good +
             R"(},{"name":"i","sections":[{"name":"S","entries":[["k"]]}]}]})",
         "instance 2, section 1, entry 1 is not a pair"},
        {R"({"instances":[{"name":"i","sections":[{"name":"S","entries":[["k","v","w"]]}]}]})",
         "entry 1 is not a pair"},
        {R"({"instances":[{"name":"i","sections":[{"name":"S","entries":[["k",null]]}]}]})",
         "entry 1 value is not a text"},
        {R"({"instances":[{"name":"i","sections":[{"name":"S","entries":{}}]}]})",
         "entries is not an array"},
        {R"({"instances":[{"name":"i","sections":[{"name":"S","entries":[]},{"name":"S","entries":[]}]}]})",
         "section 2 repeats the name"},
        {R"({"instances":[{"name":"\u0100","sections":[]}]})", "above U+00FF"},
        {R"({"instances":[{"name":"\u20ac","sections":[]}]})", "above U+00FF"},
        {R"({"instances":[{"name":"\ud83d\ude00","sections":[]}]})", "above U+00FF"},
        {R"({"instances":[{"name":"a\u0000b","sections":[]}]})", "NUL byte"},
        {R"({"instances":[{"name":"it's","sections":[]}]})", "single quote at byte"},
        {"{\"instances\":[{\"name\":\"\xc3\xa9\",\"sections\":[]}]}", "outside printable ASCII"},
        {"{\"instances\":[{\"name\":\"\x7f\",\"sections\":[]}]}", "outside printable ASCII"},
        {"{\"instances\":\x01[]}", "outside printable ASCII"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.stream);
        QAR::AgentConfig config;
        QAR::String why;
        EXPECT_FALSE(QAR::ConfigReader().readStream(str(row.stream), config, &why));
        EXPECT_NE(bytesOf(why).find(row.because), std::string::npos) << bytesOf(why);
        // The reason holds neither kind of quote, even for streams full of them, so a message that
        // cites such a piece of the stream would fail here.
        EXPECT_EQ(bytesOf(why).find_first_of("'\""), std::string::npos) << bytesOf(why);
        EXPECT_EQ(config.instanceCount(), 0u);  // nothing half-read is left behind
        // The reason is optional: with a null pointer the same stream is refused as before,
        // without a text.
        EXPECT_FALSE(QAR::ConfigReader().readStream(str(row.stream), config, nullptr));
    }
}

// A bounded run of damaged streams (a fixed seed): each is read back exactly or refused
// cleanly; under the sanitizer build any crash or leak fails the test.
TEST(ConfigStream, ReaderTakesDamagedStreams) {
    // The seed has an escaped quote, an escaped high byte and line feed, several sections and an
    // empty instance, so that damage can hit many parts of the format.
    const std::string seed = writeStream(
        {{"db1", {{"DB", {{"Password", "it's"}, {"Port", "5432"}}}, {"LOG", {{"k", "\xff\n"}}}}},
         {"db2", {}}},
        true);
    zcltest::Mutator mutate({seed, writeStream({{"i", {{"S", {{"k", "v"}}}}}}, false)},
                            {"\\u0027",
                             "'",
                             "\\u0000",
                             "\\ud800",
                             "\\u0100",
                             "\\u00ff",
                             "[",
                             "]",
                             "{",
                             "}",
                             ",",
                             ":",
                             "\"",
                             "\\",
                             "null",
                             "1e999",
                             "\"name\"",
                             "\"entries\"",
                             "\"sections\"",
                             "\xc3\xa9"});
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string stream = mutate.next();
        // PrintToString escapes the unprintable bytes, so a failing stream can be read from the
        // log and copied into a test.
        SCOPED_TRACE(::testing::PrintToString(stream));
        QAR::AgentConfig config;
        QAR::String why;
        // A refusal keeps the same promises as for the handwritten streams: nothing is left in the
        // target, a reason is given, and the reason holds no quotes.
        if (!QAR::ConfigReader().readStream(str(stream), config, &why)) {
            EXPECT_EQ(config.instanceCount(), 0u);
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(bytesOf(why).find_first_of("'\""), std::string::npos) << bytesOf(why);
            continue;
        }
        ++accepted;
        // What was read is written as a stream that reads back to the same objects.
        QAR::String again;
        ASSERT_TRUE(QAR::ConfigWriter(true).writeStream(&config, again));
        QAR::AgentConfig back;
        ASSERT_TRUE(QAR::ConfigReader().readStream(again, back, &why)) << bytesOf(why);
        // The objects are compared, not the streams: an accepted stream may have other blanks or
        // escapes than the writer would produce and still mean the same.
        EXPECT_EQ(dataOf(back), dataOf(config));
    }
    // Guards against an empty test. If nearly every damaged stream were refused, the round trip
    // above would hardly run and its success would mean little.
    EXPECT_GT(accepted, 30);
}

TEST(ConfigStream, ReaderAcceptsJsonBlanksBetweenTokens) {
    QAR::AgentConfig config;
    QAR::String why;
    // Blank, tab, carriage return and line feed are allowed between tokens and after the last
    // brace, although other control bytes there are refused as outside printable ASCII.
    ASSERT_TRUE(QAR::ConfigReader().readStream(
        " {\t\"instances\" :\r\n [ { \"name\":\"i\", \"sections\":[] } ] }\n", config, &why))
        << bytesOf(why);
    EXPECT_EQ(dataOf(config), (ConfigData{{"i", {}}}));
}

TEST(ConfigStream, ReaderRefusesAConfigurationThatIsNotEmpty) {
    QAR::AgentConfig config;
    config.createInstance("kept");
    QAR::String why;
    // The stream itself is valid, so the refusal comes from the target alone. The instance already
    // in it must remain, not be cleared or added to.
    EXPECT_FALSE(QAR::ConfigReader().readStream(R"({"instances":[]})", config, &why));
    EXPECT_EQ(bytesOf(why), "the configuration to fill is not empty");
    EXPECT_EQ(dataOf(config), (ConfigData{{"kept", {}}}));
}

}  // namespace
