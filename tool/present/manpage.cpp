// manpage.cpp - zcl(1) (commandtable.h), made from zcl's tables and the descriptors of
// the command libraries; completion.cpp makes the bash completion from the same.
//
//   zcl help --man          the man page, in roff
#include "commandtable.h"

namespace zcltool {
namespace {

// `text` safe in roff: backslashes and hyphens escaped.
std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// A line that starts with '.' or '\'' kept from being a request.
bool startsRequest(const std::string &line) {
    return !line.empty() && (line[0] == '.' || line[0] == '\'');
}

// `text` escaped, its lines kept from being requests.
std::string roff(const std::string &text) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        out += (startsRequest(line) ? "\\&" : "") + escaped(line);
        start = end;
    }
    return out;
}

// Text to be filled, escaped and folded at blanks into input lines of at most 80 bytes
// (longer ones are hard to review in a diff of the page; mandoc -Tlint names them).
std::string filled(const std::string &text) {
    constexpr std::size_t kWidth = 80;
    std::string out, line;
    auto flush = [&] {
        if (!line.empty()) out += (startsRequest(line) ? "\\&" : "") + line + "\n";
        line.clear();
    };
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(" \n", start);
        if (end == std::string::npos) end = text.size();
        const std::string word = escaped(text.substr(start, end - start));
        if (!word.empty()) {
            if (!line.empty() && line.size() + 1 + word.size() > kWidth) flush();
            line += (line.empty() ? "" : " ") + word;
        }
        start = end + 1;
    }
    flush();
    return out;
}

// A synopsis in lines of at most 72 columns (the page's indent beside them fits 80), its
// continuation lines indented: broken before an optional part ("[--json]") only.
std::string synopsisLines(const std::string &synopsis) {
    constexpr std::size_t kWidth = 72, kIndent = 4;
    std::string text;
    std::size_t lineStart = 0, lastBreak = std::string::npos;
    int depth = 0;
    for (std::size_t i = 0; i < synopsis.size(); ++i) {
        const std::size_t column = (lineStart ? kIndent : 0) + i - lineStart;
        if (column >= kWidth && lastBreak != std::string::npos) {
            text += synopsis.substr(lineStart, lastBreak - lineStart) + "\n" +
                    std::string(kIndent, ' ');
            lineStart = lastBreak + 1;
            lastBreak = std::string::npos;
        }
        const char c = synopsis[i];
        if (c == ' ' && depth == 0 && i + 1 < synopsis.size() && synopsis[i + 1] == '[')
            lastBreak = i;
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
    }
    return text + synopsis.substr(lineStart);
}

// Preformatted text, kept as it is laid out.
std::string block(const std::string &text) {
    if (text.empty()) return "";
    return ".nf\n" + roff(text) + (text.back() == '\n' ? "" : "\n") + ".fi\n";
}

std::string optionHead(const OptionHelp &option) {
    std::string head;
    if (option.def.shortName) head += std::string("-") + option.def.shortName + ", ";
    head += option.def.name.compare(0, 1, "-") == 0 ? option.def.name : "--" + option.def.name;
    if (option.valueName && *option.valueName) head += std::string(" ") + option.valueName;
    return head;
}

std::string optionItems(const std::vector<OptionHelp> &options) {
    std::string text;
    for (const OptionHelp &option : options)
        text += ".TP\n.B " + escaped(optionHead(option)) + "\n" + filled(option.help);
    return text;
}

// "[\fB\-\-store\fR \fIPATH\fR]": an option in the synopsis of zcl.
std::string synopsisItem(const OptionHelp &option) {
    std::string item = "[\\fB" + escaped("--" + option.def.name) + "\\fR";
    if (*option.valueName) item += std::string(" \\fI") + escaped(option.valueName) + "\\fR";
    return item + "]\n";
}

}  // namespace

std::string manPage(const std::vector<CommandDoc> &commands, const std::string &version,
                    const std::string &date, const std::string &exitStatuses) {
    // The date as it is: an escaped hyphen would keep readers from parsing it.
    std::string page =
        ".TH ZCL 1 \"" + date + "\" \"zcl " + escaped(version) + "\" \"User Commands\"\n";
    page += ".SH NAME\nzcl \\- configure the monitoring agents of managed systems\n";
    page += ".SH SYNOPSIS\n.B zcl\n";
    for (const OptionHelp &option : globalOptions()) page += synopsisItem(option);
    page += "\\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n";
    page += ".SH DESCRIPTION\n" +
            filled(
                "zcl configures the monitoring agents of managed systems through a "
                "management server: the one zcl carries with it, whose store of managed "
                "systems and their configurations is a file on this machine, or a shared "
                "zcl-server named by --server URL, ZCL_SERVER or the session of 'zcl login'.");
    std::vector<OptionHelp> options = globalOptions();
    options.push_back({{"help", 'h', false}, "", "show the help"});
    options.push_back({{"version", 0, false}, "", "show the version"});
    page +=
        ".SH OPTIONS\n" + filled("Options of zcl, anywhere before '--':") + optionItems(options);
    page += ".SH COMMANDS\n";
    for (const CommandDoc &command : commands) {
        page += ".SS " + escaped(command.name) + "\n" +
                block(synopsisLines(commandSynopsis(command.usage, command.confirms))) + ".PP\n" +
                block(command.help);
        if (!command.zclOptions.empty())
            page += ".PP\nOptions zcl adds:\n" + optionItems(command.zclOptions);
    }
    for (const SubcommandEntry &entry : subcommandTable()) {
        std::string summary = entry.summary;
        summary[0] = static_cast<char>(summary[0] - 'a' + 'A');
        page += ".SS " + escaped(entry.name) + "\n" + block(synopsisLines(synopsisOf(entry))) +
                ".PP\n" + filled(summary + ".") +
                (*entry.details ? ".PP\n" + block(entry.details) : "") + optionItems(entry.options);
    }
    page += ".SS help\n.nf\nzcl help [TOPIC]\n.fi\nshows the help of zcl, or of a command.\n";
    page += ".SS version\n.nf\nzcl version\n.fi\nshows the version of zcl.\n";
    page += ".SH EXIT STATUS\n" + block(exitStatuses);
    page += ".SH ENVIRONMENT\n";
    for (const Setting &setting : settingsTable())
        page += ".TP\n.B " + escaped(setting.name) + "\n" + filled(setting.meaning);
    page += ".SH SEE ALSO\nzcl help COMMAND\n";
    return page;
}

}  // namespace zcltool
