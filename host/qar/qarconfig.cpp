// qarconfig.cpp - the configuration objects: AgentConfig owns its instances, each
// instance (a ConfigBase) its sections, each section its entries, all in creation order.
// The stream writer and reader live in qarconfigstream.cpp.
#include "qarconfig.h"

namespace QAR {

ConfigSection::ConfigSection(const String &name) : name_(name) {}

ConfigSection::~ConfigSection() = default;

void ConfigSection::writeEntry(const String &name, const String &value) {
    entries_.emplace_back(name, value);
}

ConfigBase::ConfigBase(const String &name) : name_(name) {}

ConfigBase::~ConfigBase() = default;

ConfigSection *ConfigBase::addSection(const String &name) {
    std::string key(name.data(), name.length());
    const auto known = sectionsByName_.find(key);
    if (known != sectionsByName_.end()) return known->second;
    auto fresh = std::make_unique<ConfigSection>(name);
    ConfigSection *section = fresh.get();
    sections_.push_back(std::move(fresh));
    try {
        sectionsByName_.emplace(std::move(key), section);
    } catch (...) {
        sections_.pop_back();  // as it was: the section is not added
        throw;
    }
    return section;
}

InstanceConfig::~InstanceConfig() = default;

AgentConfig::AgentConfig() = default;

AgentConfig::~AgentConfig() = default;

InstanceConfig *AgentConfig::createInstance(const String &name) {
    auto fresh = std::make_unique<InstanceConfig>(name);
    instances_.push_back(std::move(fresh));
    return instances_.back().get();
}

void AgentConfig::clear() { instances_.clear(); }

}  // namespace QAR
