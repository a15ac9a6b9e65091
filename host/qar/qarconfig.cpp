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
    for (const auto &section : sections_)
        if (section->name() == name) return section.get();
    auto fresh = std::make_unique<ConfigSection>(name);
    sections_.push_back(std::move(fresh));
    return sections_.back().get();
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
