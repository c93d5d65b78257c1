/*
 * Declares a settings store that pairs a file of set values with a map of defaults in memory.
 */
#pragma once

#include "desktop.h"

#include <QSettings>
#include <map>
#include <optional>
#include <string>

namespace vorlanti {

// The settings file $XDG_CONFIG_HOME/Vorlanti/Helper.conf (QSettings; INI text on Linux).
class FileSettings : public Settings {
public:
    FileSettings();
    void registerDefaults(const std::map<std::string, std::string>& defaults) override;
    // A value in the file wins over a default; nullopt when neither has the key.
    std::optional<std::string> text(const std::string& key) const override;
    bool flag(const std::string& key) const override;
    void setFlag(const std::string& key, bool value) override;

private:
    mutable QSettings settings_;
    std::map<std::string, std::string> defaults_;
};

} // namespace vorlanti
