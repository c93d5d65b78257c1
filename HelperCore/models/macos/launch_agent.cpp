/*
 * Switches start at login on and off by writing or removing one property list, whose path is fixed
 * at construction. Nothing is cached: each query looks at the disk again, so a file deleted by
 * hand counts at once. The XML is built with libplist, whose C nodes and buffers are held by
 * owning pointers here.
 */
#include "models/macos/launch_agent.h"

#include <memory>
#include <new>
#include <plist/plist.h>
#include <system_error>
#include <type_traits>
#include <utility>

namespace vorlanti {

namespace {

// plist_free releases a node together with its children, so a node that was added to a container
// must not keep an owner of its own.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

struct XmlFree {
    void operator()(char* xml) const { plist_to_xml_free(xml); }
};

} // namespace

// Members are initialised in the order the class declares them, so the path is built from `label`
// before the label is moved away. Declaring label_ first would build the path from a moved-from
// string.
LaunchAgent::LaunchAgent(const std::filesystem::path& home, std::string label, FileSystem files)
    : file_(home / "Library" / "LaunchAgents" / (label + ".plist")), label_(std::move(label)),
      files_(std::move(files)) {}

bool LaunchAgent::enabled() const {
    try {
        return files_.exists(file_);
    } catch (const std::system_error&) {
        // The system's own check of a file's presence answers no when it cannot look; so does this.
        return false;
    }
}

void LaunchAgent::registerItem() {
    files_.createFolder(file_.parent_path());
    files_.writeAtomic(file_, propertyList(label_));
}

void LaunchAgent::unregisterItem() {
    files_.remove(file_);
}

void LaunchAgent::handOver(LoginItem& item) {
    // A failed look is passed on to the caller here, whereas enabled() would turn it into "no
    // agent" and the handover would be skipped silently.
    if (!files_.exists(file_))
        return;
    item.registerItem();
    unregisterItem();
}

std::string LaunchAgent::propertyList(const std::string& label) {
    Plist arguments(plist_new_array());
    // Appending gives the new string node to the array, which frees it later.
    plist_array_append_item(arguments.get(), plist_new_string("/usr/bin/open"));
    plist_array_append_item(arguments.get(), plist_new_string("-b"));
    plist_array_append_item(arguments.get(), plist_new_string(label.c_str()));

    Plist root(plist_new_dict());
    plist_dict_set_item(root.get(), "Label", plist_new_string(label.c_str()));
    // The dictionary takes the array over.
    plist_dict_set_item(root.get(), "ProgramArguments", arguments.release());
    plist_dict_set_item(root.get(), "RunAtLoad", plist_new_bool(1));

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // Owned before the null test and the copy below, so the buffer is released even if building
    // the string throws.
    std::unique_ptr<char, XmlFree> owned(xml);
    if (!xml)
        throw std::bad_alloc();
    return std::string(xml, length);
}

} // namespace vorlanti
