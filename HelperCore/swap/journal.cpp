/*
 * Turns a Journal into one JSON object and back, and keeps it in a staging folder. Encoding writes
 * every key, with null for an absent optional; decoding looks keys up by name and stops at the
 * first wrong one, so a caller gets a whole Journal or an exception. writeJournal returns only
 * after the write and both folder flushes have gone through, so the moves it describes may start
 * once it has returned.
 */
#include "swap/journal.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

// Never returning is what lets `member` dereference its iterator after the check, and
// optionalEntry end its catch block without a value.
[[noreturn]] void bad(const std::string& key, const std::string& problem) {
    throw std::runtime_error("a staging journal could not be read: " +
                             (key.empty() ? std::string("the file") : "\"" + key + "\"") + " " + problem);
}

Json entryJson(const std::optional<Installed>& entry) {
    // Null stands for "no entry" and is read back as absent by optionalEntry; an Installed with no
    // bundles is a different thing and stays an object.
    if (!entry)
        return nullptr;
    return {{"buildId", entry->buildId}, {"bundles", entry->bundles}};
}

Json pathJson(const std::optional<fs::path>& path) {
    return path ? Json(path->string()) : Json(nullptr);
}

Json itemJson(const std::optional<ItemId>& item) {
    return item ? Json{{"device", item->device}, {"inode", item->inode}} : Json(nullptr);
}

// The error names the bare key only, so a missing "target" is reported without telling which step
// lacks it.
const Json& member(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end())
        bad(name, "is missing");
    return *found;
}

std::string text(const Json& value, const char* name) {
    if (!value.is_string())
        bad(name, "is not a string");
    return value.get<std::string>();
}

// Null means absent, but the key itself must be there: a step without "aside" is refused, not
// taken as one that moves nothing aside.
std::optional<fs::path> optionalPath(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (value.is_null())
        return std::nullopt;
    return fs::path(text(value, name));
}

std::uint64_t number(const Json& object, const char* name) {
    const Json& value = member(object, name);
    // The parser stores whole numbers from zero up as unsigned, so -1, 1.0 and "1" are all refused
    // here.
    if (!value.is_number_unsigned()) {
        bad(name, "is not a whole number");
    }
    return value.get<std::uint64_t>();
}

// Absent where the key is missing too: journals of older builds recorded no identities.
std::optional<ItemId> optionalItem(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_object()) {
        bad(name, "is not a JSON object");
    }
    // Once an identity is present, both numbers are required; half of one is an error and never
    // counts as absent.
    return ItemId{.device = number(*found, "device"), .inode = number(*found, "inode")};
}

std::optional<Installed> optionalEntry(const Json& object, const char* name) {
    const Json& value = member(object, name);
    if (value.is_null())
        return std::nullopt;
    // The entry has the record's own shape, so the record's reader checks it.
    try {
        // The value is wrapped as the only entry of a record, under the throwaway key "p". A
        // RecordError would name a place such as "p.buildId", which means nothing in a journal, so
        // it is replaced by the journal's own key.
        return decodeRecord(Json{{"p", value}}.dump()).at("p");
    } catch (const RecordError&) {
        bad(name, "is not a record entry");
    }
}

} // namespace

std::string encodeJournal(const Journal& journal) {
    // An explicit array keeps a journal without steps readable: it is written as [], where a
    // default Json would give null and be refused by decodeJournal.
    Json steps = Json::array();
    for (const Journal::Step& step : journal.steps) {
        steps.push_back({{"target", step.target.string()},
                         {"bundle", pathJson(step.bundle)},
                         {"aside", pathJson(step.aside)},
                         {"placed", itemJson(step.placed)},
                         {"earlier", itemJson(step.earlier)}});
    }
    return Json{{"pluginId", journal.pluginId},
                {"name", journal.name},
                {"earlier", entryJson(journal.earlier)},
                {"entry", entryJson(journal.entry)},
                {"steps", std::move(steps)}}
        .dump();
}

Journal decodeJournal(std::string_view bytes) {
    Json root;
    try {
        root = Json::parse(bytes);
    } catch (const Json::exception&) {
        bad("", "is not valid JSON");
    }
    if (!root.is_object())
        bad("", "is not a JSON object");
    Journal journal;
    journal.pluginId = text(member(root, "pluginId"), "pluginId");
    journal.name = text(member(root, "name"), "name");
    journal.earlier = optionalEntry(root, "earlier");
    journal.entry = optionalEntry(root, "entry");
    const Json& steps = member(root, "steps");
    if (!steps.is_array())
        bad("steps", "is not an array");
    for (const Json& step : steps) {
        if (!step.is_object())
            bad("steps", "holds something that is not a JSON object");
        // The steps keep their order in the file, which is the order the changes are planned in.
        journal.steps.push_back(Journal::Step{.target = text(member(step, "target"), "target"),
                                              .bundle = optionalPath(step, "bundle"),
                                              .aside = optionalPath(step, "aside"),
                                              .placed = optionalItem(step, "placed"),
                                              .earlier = optionalItem(step, "earlier")});
    }
    return journal;
}

void writeJournal(const FileSystem& files, const fs::path& staging, const Journal& journal) {
    files.writeAtomic(Journal::fileIn(staging), encodeJournal(journal));
    // writeAtomic flushes the folder too but keeps quiet when that fails, as a write that has taken effect
    // must; here nothing has taken effect yet, and no move may begin while the journal could be lost. The
    // staging folder itself must outlast a power loss as well, or the moves could survive their journal.
    files.syncFolder(staging);
    // `staging` must come without a trailing separator: the parent of "area/x/" is "area/x", so
    // the folder holding it would not be flushed.
    files.syncFolder(staging.parent_path());
}

Journal readJournal(const FileSystem& files, const fs::path& staging) {
    // Unlike readRecord, this has no answer for a path where nothing is; errors from reading and
    // decoding reach the caller unchanged.
    return decodeJournal(files.readFile(Journal::fileIn(staging)));
}

} // namespace vorlanti
