// completion.cpp - the bash completion of zcl (commandtable.h), made from zcl's tables and
// the descriptors of the command libraries.
//
//   zcl help --completion   the script, for share/bash-completion/completions/zcl
//
// The script knows, for each command and subcommand, its options, those that take a
// value, the values that are files or managed system names, and what each of its
// arguments is. It offers subcommands, options, files, and the names of the managed
// systems, which it asks of zcl itself (`zcl __complete nodes PREFIX`, complete.cpp).
#include <set>

#include "commandtable.h"

namespace zcltool {
namespace {

// What the completion offers for an option's value or a command's argument.
enum class Kind { kNone, kFile, kNode };

// The names the help gives values, and what they are.
const struct {
    const char *name;
    Kind kind;
} kValueNames[] = {{"FILE", Kind::kFile}, {"PATH", Kind::kFile}, {"NODE", Kind::kNode}};

// configuresystem's -m NAME, the managed system the command configures.
const char *const kNodeOptions[] = {"--system"};

// Subcommands whose NODE is a name to register, that the store does not hold yet.
const char *const kNewNodes[] = {"system add"};

Kind kindOfValue(const std::string &name) {
    for (const auto &value : kValueNames)
        if (name == value.name) return value.kind;
    return Kind::kNone;
}

// Every spelling of an option: "-p" and "--product".
std::vector<std::string> spellings(const OptionHelp &option) {
    std::vector<std::string> words;
    if (option.def.shortName) words.push_back(std::string("-") + option.def.shortName);
    words.push_back(option.def.name.compare(0, 1, "-") == 0 ? option.def.name
                                                            : "--" + option.def.name);
    return words;
}

Kind kindOf(const OptionHelp &option) {
    for (const std::string &word : spellings(option))
        for (const char *name : kNodeOptions)
            if (word == name) return Kind::kNode;
    return kindOfValue(option.valueName);
}

// The words of `words`, once each, in their order, blank-separated.
std::string joined(const std::vector<std::string> &words) {
    std::set<std::string> seen;
    std::string text;
    for (const std::string &word : words)
        if (seen.insert(word).second) text += (text.empty() ? "" : " ") + word;
    return text;
}

// What the script knows of one command line prefix ("", "system", "system show").
struct LineWords {
    explicit LineWords(std::string prefix, std::vector<std::string> options = {})
        : key(std::move(prefix)), opts(std::move(options)) {}
    std::string key;
    std::vector<std::string> opts, valued, files, nodes, subs, kinds;
};

void addOptions(LineWords *words, const std::vector<OptionHelp> &options) {
    for (const OptionHelp &option : options) {
        const Kind kind = kindOf(option);
        for (const std::string &word : spellings(option)) {
            words->opts.push_back(word);
            if (!option.def.takesValue) continue;
            words->valued.push_back(word);
            if (kind == Kind::kFile) words->files.push_back(word);
            if (kind == Kind::kNode) words->nodes.push_back(word);
        }
    }
}

// "node - -" for "NODE [V1 [V2]]": what each argument is.
std::vector<std::string> argumentKinds(const SubcommandEntry &entry) {
    std::vector<std::string> kinds;
    bool newNode = false;
    for (const char *name : kNewNodes) newNode = newNode || entry.name == std::string(name);
    std::string arguments = entry.arguments;
    for (std::size_t start = 0; start < arguments.size();) {
        std::size_t end = arguments.find(' ', start);
        if (end == std::string::npos) end = arguments.size();
        std::string word = arguments.substr(start, end - start);
        word.erase(0, word.find_first_not_of('['));
        word.erase(word.find_last_not_of(']') + 1);
        const Kind kind = kindOfValue(word);
        kinds.push_back(kind == Kind::kFile               ? "file"
                        : kind == Kind::kNode && !newNode ? "node"
                                                          : "-");
        start = end + 1;
    }
    return kinds;
}

// The lines of every command line prefix: zcl's, the commands', the groups', the
// subcommands' and help's topics.
std::vector<LineWords> lineWordsOf(const std::vector<CommandDoc> &commands) {
    LineWords top(""), help("help");
    std::vector<LineWords> lines;
    for (const CommandDoc &command : commands) {
        LineWords words(command.name, {"--help"});
        addOptions(&words, command.options);
        addOptions(&words, command.zclOptions);
        top.subs.push_back(command.name);
        lines.push_back(words);
    }
    std::vector<LineWords> groups;
    for (const SubcommandEntry &entry : subcommandTable()) {
        const std::string name = entry.name;
        const std::size_t blank = name.find(' ');
        const std::string group = name.substr(0, blank);
        if (blank == std::string::npos) {
            top.subs.push_back(name);
        } else {
            // The table keeps each group's subcommands together.
            if (groups.empty() || groups.back().key != group) {
                groups.push_back(LineWords(group));
                top.subs.push_back(group);
            }
            groups.back().subs.push_back(name.substr(blank + 1));
        }
        LineWords words(name, {"--help"});
        addOptions(&words, entry.options);
        words.kinds = argumentKinds(entry);
        lines.push_back(words);
    }
    lines.insert(lines.end(), groups.begin(), groups.end());
    top.subs.insert(top.subs.end(), {"help", "version"});
    top.opts = {"--help", "--version"};
    help.subs = top.subs;
    lines.push_back(top);
    lines.push_back(help);
    // zcl's own options, taken anywhere before "--".
    for (LineWords &words : lines) addOptions(&words, globalOptions());
    return lines;
}

// One branch of _zcl_line_words: `'system show') opts='--help --json' kinds=(node) ;;`.
std::string lineWordsCase(const LineWords &words) {
    std::string line = "        '" + words.key + "')";
    const struct {
        const char *name;
        const std::vector<std::string> &words;
    } lists[] = {{"opts", words.opts},
                 {"valued", words.valued},
                 {"files", words.files},
                 {"nodes", words.nodes},
                 {"subs", words.subs}};
    for (const auto &list : lists)
        if (!list.words.empty())
            line += std::string(" ") + list.name + "='" + joined(list.words) + "'";
    std::string kinds;
    for (const std::string &kind : words.kinds) kinds += (kinds.empty() ? "" : " ") + kind;
    if (!kinds.empty()) line += " kinds=(" + kinds + ")";
    return line + " ;;\n";
}

// The parts of the script that no table changes. Node names are read a line each, never
// through compgen -W, which would expand them as shell words.
const char kHelpers[] = R"(# bash completion for zcl, made by 'zcl help --completion'

# _zcl_line: the words up to the cursor. Bash splits words at ':' and '='
# (COMP_WORDBREAKS), and node names hold a ':': the pieces are joined again.
_zcl_words() {
    local i word glue=
    _zcl_line=()
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((i > 0)) && [[ -n $word && ( -n $glue || $word =~ ^[:=]+$ ) ]]; then
            _zcl_line[${#_zcl_line[@]}-1]+=$word
        else
            _zcl_line+=("$word")
        fi
        glue=
        [[ $word =~ ^[:=]+$ ]] && glue=1
    done
}

# The managed systems whose names start with $cur, from the store zcl would use with the
# command line's own --store or --server.
_zcl_nodes() {
    local zcl=${COMP_WORDS[0]}
    [[ $zcl == '~/'* ]] && zcl=$HOME/${zcl#'~/'}
    mapfile -t COMPREPLY < <("$zcl" "${zclargs[@]}" __complete nodes "$cur" 2>/dev/null </dev/null)
}

_zcl_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

)";

const char kMain[] = R"(
_zcl() {
    local -a _zcl_line zclargs=() kinds=()
    local opts valued files nodes subs key= want= word i args=0
    _zcl_words
    local n=${#_zcl_line[@]}
    local cur=${_zcl_line[n-1]}
    _zcl_line_words ''
    for ((i = 1; i < n - 1; i++)); do
        word=${_zcl_line[i]}
        case $word in
            @VALUED@) zclargs+=("$word" "${_zcl_line[i+1]/#'~/'/$HOME/}") ;;
            @INLINE@) zclargs+=("$word") ;;
        esac
        if [[ " $valued " == *" $word "* ]]; then
            ((i + 1 == n - 1)) && want=$word
            ((i++))
        elif [[ $word == -* ]]; then
            :
        elif [[ -n $subs ]]; then
            key=${key:+$key }$word
            _zcl_line_words "$key"
        else
            ((args++))
        fi
    done
    if [[ -n $want ]]; then
        if [[ " $files " == *" $want "* ]]; then _zcl_files; fi
        if [[ " $nodes " == *" $want "* ]]; then _zcl_nodes; fi
    elif [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    elif [[ -n $subs ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$subs" -- "$cur")
    else
        case ${kinds[args]} in
            node) _zcl_nodes ;;
            file) _zcl_files ;;
            *) mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur") ;;
        esac
    fi
    # Readline replaces what follows the last ':' or '=' of a word bash split there.
    if [[ $cur != "${COMP_WORDS[COMP_CWORD]}" ]]; then
        local kept=${cur%"${cur##*[:=]}"}
        COMPREPLY=("${COMPREPLY[@]#"$kept"}")
    fi
}
complete -o default -F _zcl zcl
)";

void replaceAll(std::string &text, const std::string &marker, const std::string &by) {
    for (std::size_t at; (at = text.find(marker)) != std::string::npos;)
        text.replace(at, marker.size(), by);
}

}  // namespace

std::string bashCompletion(const std::vector<CommandDoc> &commands) {
    // zcl's own options that take a value, passed on to zcl when it is asked for names.
    LineWords global("");
    addOptions(&global, globalOptions());
    std::string valued, inline_;
    for (const std::string &word : global.valued) {
        valued += (valued.empty() ? "" : "|") + word;
        inline_ += (inline_.empty() ? "" : "|") + word + "=*";
    }
    std::string script = kHelpers;
    script +=
        "# What the command line prefix $1 takes: options (opts), those that take a value\n"
        "# (valued), whose values are files (files) or node names (nodes), the words that\n"
        "# come next (subs), and what each argument is (kinds: node, file or -).\n"
        "_zcl_line_words() {\n"
        "    opts= valued= files= nodes= subs= kinds=()\n"
        "    case $1 in\n";
    for (const LineWords &words : lineWordsOf(commands)) script += lineWordsCase(words);
    script += "    esac\n}\n";
    std::string main = kMain;
    replaceAll(main, "@VALUED@", valued);
    replaceAll(main, "@INLINE@", inline_);
    return script + main;
}

}  // namespace zcltool
