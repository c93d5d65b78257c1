#pragma once

#include "base/file_system.h"
#include "models/login_item.h"

#include <filesystem>
#include <string>

namespace vorlanti {

// Start at login through a per-user launch agent: a property list in the home folder's Library/LaunchAgents
// that has the system open the application by its identifier at login. The file's presence is the whole
// state.
class LaunchAgent : public LoginItem {
public:
    // `label` is the agent's label and the identifier of the application it opens. `files` is the layer every
    // file operation goes through.
    LaunchAgent(const std::filesystem::path& home, std::string label, FileSystem files = {});

    // home + "Library/LaunchAgents/" + label + ".plist"
    const std::filesystem::path& file() const { return file_; }
    const std::string& label() const { return label_; }

    // Whether anything is at `file`. A place that cannot be looked at counts as no agent.
    bool enabled() const override;
    // Writes the property list atomically, creating the folder when it is missing and replacing an earlier
    // file. Takes effect at the next login.
    void registerItem() override;
    // Removes the file; an error when there is none.
    void unregisterItem() override;

    // Moves start at login from this agent to `item`: when the agent file exists, registers `item` and then
    // removes the file. A failed registration leaves the file, so the application still starts at login; a
    // failed removal is thrown after `item` was registered, which then starts the application both ways.
    void handOver(LoginItem& item);

    // The property list's bytes: an XML dictionary with "Label", "ProgramArguments" ("/usr/bin/open", "-b",
    // label) and "RunAtLoad" true.
    static std::string propertyList(const std::string& label);

private:
    std::filesystem::path file_;
    std::string label_;
    FileSystem files_;
};

} // namespace vorlanti
