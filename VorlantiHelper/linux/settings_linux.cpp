/*
 * Keeps settings in a QSettings file, with the registered defaults held only in memory. `text`
 * falls back to those defaults when the file lacks the key; `flag` does not look at them and reads
 * a missing key as false.
 */
#include "linux/settings_linux.h"

namespace vorlanti {

FileSettings::FileSettings()
    : settings_(QSettings::NativeFormat, QSettings::UserScope, "Vorlanti", "Helper") {}

void FileSettings::registerDefaults(const std::map<std::string, std::string>& defaults) {
    defaults_ = defaults;
}

std::optional<std::string> FileSettings::text(const std::string& key) const {
    const QString name = QString::fromStdString(key);
    if (settings_.contains(name))
        return settings_.value(name).toString().toStdString();
    if (auto found = defaults_.find(key); found != defaults_.end())
        return found->second;
    return std::nullopt;
}

bool FileSettings::flag(const std::string& key) const {
    return settings_.value(QString::fromStdString(key), false).toBool();
}

void FileSettings::setFlag(const std::string& key, bool value) {
    settings_.setValue(QString::fromStdString(key), value);
    // Writes the change out now instead of leaving it to the event loop.
    settings_.sync();
}

} // namespace vorlanti
