#pragma once

#include "base/file_system.h"
#include "base/install_context.h"
#include "install/bundle_fit.h"
#include "install/outcome.h"
#include "layout/folders.h"
#include "layout/format.h"
#include "record/installed.h"
#include "service/transport.h"
#include "signing/signatures.h"
#include "wire/records.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlanti {

struct Resuming;
class Swap;
class WrittenFiles;

// Places the account's plug-ins and keeps the record of what it placed. An immutable value that may be copied
// freely, also between threads: everything it remembers between checks lies on disk.
class Installer {
public:
    // `files` is the way to the disk; tests pass one that fails on demand. `machine` is the processor whose
    // modules fit (by default this computer's).
    Installer(Folders folders, std::shared_ptr<Transport> transport,
              std::shared_ptr<const Signatures> signatures, FileSystem files = {},
              std::optional<Processor> machine = thisProcessor());

    // The same installer with every disk write waiting its turn at `pace` (none: as it is).
    Installer pacedBy(std::shared_ptr<WritePace> pace) const;

    const Folders& folders() const { return folders_; }
    // Fetches the download archives.
    Transport& transport() const { return *transport_; }
    // Decides whether an unpacked bundle may be placed.
    const Signatures& signatures() const { return *signatures_; }
    const std::vector<Format>& formats() const { return formats_; }
    const FileSystem& files() const { return files_; }

    // Where the install record lies: Installed.json in the support folder.
    std::filesystem::path recordPath() const { return folders_.support / "Installed.json"; }

    // The install record, read afresh; empty when there is no record file. Throws the reading error when the
    // file cannot be read or decoded.
    InstallRecord readRecord() const;
    // Replaces the record file atomically. Never creates the support folder: placing a plug-in has by then.
    void writeRecord(const InstallRecord& record) const;

    // The build identifiers on record, in ascending ordinal order, one per entry (equal builds repeat);
    // empty when there is no record file, absent when it cannot be read. Never throws.
    std::optional<std::vector<std::string>> installedBuilds() const noexcept;

    // Makes the plug-in folders match the holdings: first settles what a killed placing or withdrawal left
    // (recoverInstalls), then removes this computer's withdrawn builds and places every held plug-in that is
    // not in place. Every failure becomes a name in `failed` and a sentence in `reasons`.
    //
    // The context's stop request reaches the download, the unpacking, the signature check and the swap of
    // the plug-in being placed (or removed), which is then undone like a failed one; the apply ends there
    // with `stopped` set, and that plug-in is not counted as failed. Its progress hears of every download
    // and unpacking, with the plug-in's display name.
    Outcome apply(const Holdings& holdings, const InstallContext& context = {}) const noexcept;

    // Finishes or takes back what a placing or a withdrawal that was killed (or cut off by a power loss)
    // left in the plug-in folders, and tidies the staging area and the record's temporary files, without
    // asking the network (recoverInstalls). The application does it at its start and at the start of every
    // check, before anything else. Returns what could not be settled: one sentence per change ("{name}:
    // {error}"), or the one that says why the staging area could not be looked at; empty when all is
    // settled. With nothing to settle, it writes nothing.
    std::vector<std::string> settle() const noexcept;

    // Whether something the holdings promise is not on disk: a plug-in without its recorded build, or a
    // recorded bundle gone. An unreadable record counts as something missing.
    bool anyMissing(const Holdings& holdings) const noexcept;

    // The staging area: one folder per placing, each holding the downloads, what they unpacked to, and in
    // "old" the earlier bundles moved out of the plug-in folders.
    std::filesystem::path stagingFolder() const;
    // Where downloads cut short wait to be resumed: a folder of the staging area that recovery leaves alone.
    std::filesystem::path partialsFolder() const;

private:
    // One plug-in's formats fetched, unpacked and checked in a staging folder of their own, each bundle with
    // its format, ready to be swapped in.
    struct Staged {
        std::unique_ptr<Swap> swap;
        std::vector<std::pair<const Format*, std::filesystem::path>> bundles;
    };

    // What recovery left unsettled, in the words of an apply's reasons.
    struct Settled {
        // The plug-ins whose change could not be settled, which are left alone until it is.
        std::set<std::string> pluginIds;
        // Their display names and "{name}: {error}", in the order recovery met them.
        std::vector<std::string> names;
        std::vector<std::string> reasons;
        // "{staging area} could not be tidied ({error})": something settled was not deleted yet, or (when
        // `unknown`) the staging area could not be looked at, so that nothing may be touched.
        std::optional<std::string> untidy;
        bool unknown = false;
    };
    Settled settleChanges() const noexcept;

    // The steps of an apply. Each fills the outcome as it goes; the record is the apply's working copy.
    std::optional<InstallRecord> readRecordFor(const Holdings& holdings, Outcome& outcome) const;
    // False when nothing may be touched.
    bool takeSettled(const Settled& settled, const Holdings& holdings, Outcome& outcome) const;
    void dropPartialsNotHeld(const Holdings& holdings) const;
    void withdrawAll(const Holdings& holdings, const std::set<std::string>& unsettled, InstallRecord& record,
                     Outcome& outcome, const InstallContext& context) const;
    void placeAll(const Holdings& holdings, const std::set<std::string>& unsettled, InstallRecord& record,
                  Outcome& outcome, const InstallContext& context) const;

    // Puts one plug-in's build into the plug-in folders, all formats or none; `save` records the result.
    // Throws when the placing fails, leaving the folders as they were, or InstallError notRestored naming the
    // targets whose earlier bundle could not be put back and the folder where those bundles lie.
    // Throws Cancelled once the context's stop request is seen, with the folders as they were.
    Installed place(const HeldPlugin& plugin, const InstallRecord& record,
                    const std::function<void(const Installed&)>& save, const InstallContext& context) const;
    // The two halves of place: staging touches nothing outside its staging folder, so that several plug-ins
    // may stage at once; the swap, one plug-in at a time, changes the plug-in folders and the record.
    Staged stage(const HeldPlugin& plugin, const InstallRecord& record, const InstallContext& context) const;
    Installed swapIn(const HeldPlugin& plugin, Staged& staged, const InstallRecord& record,
                     const std::function<void(const Installed&)>& save, const InstallContext& context) const;
    // Places the plug-ins in `order`, in that order, several of them staging at once; fills `outcome` as
    // apply() does and returns false when a stop ended it.
    bool placeInOrder(const std::vector<const HeldPlugin*>& order, InstallRecord& record, Outcome& outcome,
                      const InstallContext& context) const;
    // One plug-in's turn in placeInOrder: its staging's error, or its swap, told in `outcome`; false when a
    // stop ended it.
    bool swapInTurn(const HeldPlugin& plugin, std::optional<Staged>& staged, const std::exception_ptr& error,
                    InstallRecord& record, Outcome& outcome, const InstallContext& context) const;
    // Fetches one format's archive, unpacking it as it arrives, into the staging folder, and checks what it
    // holds: one bundle of the format's kind, signed by us, with a module for this computer. Returns that
    // bundle's path; throws as place() does.
    // An update, where a bundle of this plug-in is in place, fetches only the files that changed.
    std::filesystem::path fetchBundle(const Format& format, const Url& address,
                                      const std::filesystem::path& staging, const Resuming& resuming,
                                      const std::set<std::string>& own, const InstallContext& context) const;
    // Fetches the whole archive into staging, unpacking it into `unpacked` as it arrives.
    void fetchWhole(const Url& address, const std::filesystem::path& staging,
                    const std::filesystem::path& unpacked, const Resuming& resuming, WrittenFiles& written,
                    const InstallContext& context) const;
    // This plug-in's bundle of the format that is in place: the one of its own paths in the format's
    // folder that is a folder of the format's kind.
    std::optional<std::filesystem::path> bundleInPlace(const Format& format,
                                                       const std::set<std::string>& own) const;
    // The path a bundle goes to in the format's folder: this plug-in's own earlier path, else the bundle's
    // own name when no other plug-in has it on record and nothing occupies it. Where the format renames, the
    // first free one of Foo 2, Foo 3, ... follows; elsewhere a taken name throws InstallError nameTaken.
    std::filesystem::path chooseTarget(const std::filesystem::path& bundle, const Format& format,
                                       const std::set<std::string>& own,
                                       const std::set<std::string>& others) const;
    // Takes a withdrawn build's bundles out of the plug-in folders: each moves into a staging folder (one
    // rename), `save` records the entry's removal, and only then are they deleted. Throws when the withdrawal
    // fails, with the bundles put back, or InstallError notRestored as `place` does.
    void withdraw(const std::string& pluginId, const std::string& name, const Installed& earlier,
                  const std::function<void()>& save, const InstallContext& context) const;
    bool inPlace(const HeldPlugin& plugin, const InstallRecord& record) const;
    // Whether the service lists files for the plug-in, but none in a format placed here.
    bool unavailableHere(const HeldPlugin& plugin) const;
    // What the plug-in's downloads for this computer come to, as far as their servers tell.
    std::uint64_t downloadBytes(const HeldPlugin& plugin, const InstallContext& context) const;

    Folders folders_;
    std::shared_ptr<Transport> transport_;
    std::shared_ptr<const Signatures> signatures_;
    std::vector<Format> formats_;
    FileSystem files_;
    std::optional<Processor> machine_;
};

} // namespace vorlanti
