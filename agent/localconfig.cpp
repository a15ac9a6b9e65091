// localconfig.cpp - the agent's own configuration file (agent.h): what it runs to restart
// and to check a node, never a command from the server.
//
//   [agent]
//   restart_command = systemctl restart monitoring-agent
//   check_command = /usr/lib/monitoring/check --quiet
//   restart_timeout = 60
//   [node db1:UD]
//   restart_command = /opt/ud/bin/restart
#include <fstream>

#include "agent.h"

namespace zclagent {
namespace {

std::string trimmed(const std::string &text) {
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return "";
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// Sets `name` of `commands`; false for an unknown name or a bad value.
bool setValue(NodeCommands *commands, const std::string &name, const std::string &value) {
    if (name == "restart_command") {
        commands->restartCommand = value;
    } else if (name == "check_command") {
        commands->checkCommand = value;
    } else if (name == "restart_timeout") {
        if (value.empty() || value.size() > 6 ||
            value.find_first_not_of("0123456789") != std::string::npos || std::stol(value) < 1)
            return false;
        commands->restartTimeout = std::stol(value);
    } else if (name == "restart") {
        if (value != "yes" && value != "no") return false;
        commands->alwaysRestart = value == "yes";
    } else {
        return false;
    }
    return true;
}

}  // namespace

const NodeCommands &LocalConfig::forNode(const std::string &node) const {
    const auto found = nodes.find(node);
    return found == nodes.end() ? defaults : found->second;
}

bool readLocalConfig(const std::string &path, LocalConfig *config, std::string *why) {
    std::ifstream file(path);
    if (!file) {
        *why = "cannot read the configuration file " + path;
        return false;
    }
    // Values read per section, applied over the defaults once the whole file is read.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> nodeValues;
    std::string line, section;
    for (int number = 1; std::getline(file, line); ++number) {
        const std::string text = trimmed(line);
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (text.empty() || text[0] == '#' || text[0] == ';') continue;
        if (text.front() == '[' && text.back() == ']') {
            section = trimmed(text.substr(1, text.size() - 2));
            if (section != "agent" && section.compare(0, 5, "node ") != 0) {
                *why = where + "unknown section [" + section + "] ([agent] or [node NAME])";
                return false;
            }
            continue;
        }
        const std::size_t equals = text.find('=');
        if (section.empty() || equals == std::string::npos) {
            *why = where + "expected NAME = VALUE inside [agent] or [node NAME]";
            return false;
        }
        const std::string name = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        NodeCommands probe;
        if (!setValue(&probe, name, value)) {
            *why = where + "unknown option or bad value: " + name;
            return false;
        }
        if (section == "agent")
            setValue(&config->defaults, name, value);
        else
            nodeValues[trimmed(section.substr(5))].emplace_back(name, value);
    }
    for (const auto &[node, values] : nodeValues) {
        NodeCommands commands = config->defaults;
        for (const auto &[name, value] : values) setValue(&commands, name, value);
        config->nodes[node] = commands;
    }
    return true;
}

void overrideLocalConfig(const std::map<std::string, std::string> &options, LocalConfig *config) {
    auto apply = [&](NodeCommands *commands) {
        for (const char *name : {"restart_command", "check_command", "restart_timeout"}) {
            std::string option = std::string("--") + name;
            for (char &c : option)
                if (c == '_') c = '-';
            const auto found = options.find(option);
            if (found != options.end()) setValue(commands, name, found->second);
        }
    };
    apply(&config->defaults);
    for (auto &[node, commands] : config->nodes) apply(&commands);
}

std::vector<std::string> splitCommand(const std::string &command) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (const char c : command) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

}  // namespace zclagent
