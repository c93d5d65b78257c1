#pragma once

// A power cut for the file layer: what a process changed but did not flush is lost, as it is when the page
// cache goes with the power. A kill keeps the page cache and so cannot show a missing flush; this can.
//
// What is on disk after the cut:
// - every folder lists exactly what it listed when it was last flushed (an fsync of the folder), or what it
//   listed when the bookkeeping began; a folder made since and never flushed is empty;
// - every file holds exactly the bytes it held when it was last flushed, or when the bookkeeping began;
//   a file made since and never flushed is empty (as a delayed allocation leaves it);
// - an item (told apart by its inode and birth time) that two folders list after the cut stays only in
//   the one flushed last; one that no folder lists is gone;
// - every item keeps its inode, removed ones that come back included, as they do on a real disk.
// So a rename, a creation or a removal counts only once its folder is flushed, a write only once its file is,
// and a rename between two folders whose source folder is flushed before its destination can lose the item.
// That is harsher than a journalling file system, which commits a rename whole, and so it also shows an order
// of flushes that only such a file system would forgive.
//
// The bookkeeping lives in the file layer's fault hook: before every flush the hook writes down what is being
// flushed (a folder's entries, or a file's bytes) in a ledger outside the watched folders, so that the ledger
// outlives the process the cut kills; before every removal it keeps the item alive under another name in the
// ledger, so that it can come back as itself. The ledger must lie on the watched folders' volume.

#include "base/file_system.h"
#include "support/temp_folder.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorlanti::test {

class PowerCut {
public:
    // Takes what lies below `roots` now as flushed. The roots themselves are never moved or removed.
    explicit PowerCut(std::vector<std::filesystem::path> roots) : shared_(std::make_shared<Shared>()) {
        shared_->roots = std::move(roots);
        shared_->ledger = ledger_.path();
        std::filesystem::create_directory(shared_->limbo());
        for (const std::filesystem::path& root : shared_->roots) {
            rootKeys_.push_back(keyOf(root).value());
            shared_->captureTree(root);
        }
        initialRecords_ = read().records;
    }

    // A file layer that writes down every flush below the roots and kills its process with SIGKILL right
    // before its k-th operation (never when k is 0). Each operation is one call of the hook, as in a kill
    // test.
    FileSystem cuttingAt(int k) const {
        auto shared = shared_;
        auto count = std::make_shared<int>(0);
        return FileSystem(
            [shared, count, k](FileOp op, const std::filesystem::path& path) -> std::error_code {
                // One operation at a time, so that the kill never falls inside another thread's ledger entry.
                std::lock_guard lock(shared->mutex);
                if (++*count == k) {
                    ::kill(::getpid(), SIGKILL);
                }
                if (!shared->watches(path)) {
                    return {};
                }
                if (op == FileOp::sync || op == FileOp::syncFolder) {
                    shared->capture(path);
                } else if (op == FileOp::remove || op == FileOp::rename) {
                    shared->keepAlive(path, op == FileOp::remove);
                }
                return {};
            });
    }

    // How many flushes below the roots were written down since the bookkeeping began. What a cut leaves
    // depends on them alone: two cuts after the same flushes of the same work leave the same disk.
    std::size_t flushes() const { return read().records - initialRecords_; }

    // Makes the roots hold what the model above leaves after a cut now. What is there afterwards is all
    // flushed: a new PowerCut may start from it.
    void dropUnflushed() const {
        const Ledger ledger = read();
        const std::filesystem::path limbo = shared_->limbo();
        // Every item below the roots moves into limbo under its key, the contents of a folder before the
        // folder.
        for (const std::filesystem::path& root : shared_->roots) {
            std::vector<std::filesystem::path> items;
            for (auto it = std::filesystem::recursive_directory_iterator(root);
                 it != std::filesystem::recursive_directory_iterator(); ++it) {
                if (it->is_directory() && !it->is_symlink()) {
                    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                 std::filesystem::perm_options::add);
                }
                items.push_back(it->path());
            }
            std::ranges::sort(items, [](const auto& a, const auto& b) { return a.string() > b.string(); });
            for (const std::filesystem::path& item : items) {
                const std::filesystem::path kept = limbo / keyOf(item).value();
                if (std::filesystem::exists(std::filesystem::symlink_status(kept))) {
                    std::filesystem::remove(item); // a second name of a file kept already
                } else {
                    std::filesystem::rename(item, kept);
                }
            }
        }
        for (std::size_t i = 0; i < shared_->roots.size(); ++i) {
            std::set<std::string> built;
            rebuild(ledger, rootKeys_[i], shared_->roots[i], built);
        }
        for (const auto& item : std::filesystem::directory_iterator(limbo)) {
            std::filesystem::permissions(item.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add);
            std::filesystem::remove_all(item.path());
        }
    }

private:
    struct Entry {
        char type = 'f'; // 'd' folder, 'f' file, 'l' link
        std::string key;
        unsigned mode = 0;
        std::string name;
        std::string link;
    };

    // An item's identity: its inode and its birth time, since a removed item's inode is soon used again.
    static std::optional<std::string> keyOf(const std::filesystem::path& path) {
        struct statx info {};
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &info) != 0) {
            return std::nullopt;
        }
        return std::to_string(info.stx_ino) + "." + std::to_string(info.stx_btime.tv_sec) + "." +
               std::to_string(info.stx_btime.tv_nsec);
    }

    static std::string field(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

    struct Shared {
        std::mutex mutex;
        std::vector<std::filesystem::path> roots;
        std::filesystem::path ledger;
        int files = 0;

        std::filesystem::path limbo() const { return ledger / "limbo"; }

        bool watches(const std::filesystem::path& path) const {
            const std::string text = path.lexically_normal().string();
            return std::ranges::any_of(roots, [&text](const std::filesystem::path& root) {
                return text == root.string() || text.starts_with(root.string() + "/");
            });
        }

        void append(const std::string& record) const {
            const int fd = ::open((ledger / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
                throw std::runtime_error("the power-cut ledger cannot be written");
            }
            ::close(fd);
        }

        // Writes down what a flush of `path` makes durable: a folder's entries, or a file's bytes.
        void capture(const std::filesystem::path& path) {
            const auto key = keyOf(path);
            struct stat info {};
            if (!key || ::lstat(path.c_str(), &info) != 0) {
                return; // the flush fails too, and makes nothing durable
            }
            if (S_ISDIR(info.st_mode)) {
                std::string record;
                int count = 0;
                for (const auto& item : std::filesystem::directory_iterator(path)) {
                    struct stat child {};
                    const auto childKey = keyOf(item.path());
                    if (!childKey || ::lstat(item.path().c_str(), &child) != 0) {
                        continue;
                    }
                    const char type = S_ISDIR(child.st_mode) ? 'd' : S_ISLNK(child.st_mode) ? 'l' : 'f';
                    const std::string link =
                        type == 'l' ? std::filesystem::read_symlink(item.path()).string() : "";
                    record += std::string(1, type) + " " + *childKey + " " +
                              std::to_string(child.st_mode & 07777) + " " +
                              field(item.path().filename().string()) + field(link) + "\n";
                    ++count;
                }
                append("L " + *key + " " + std::to_string(count) + "\n" + record);
            } else if (S_ISREG(info.st_mode)) {
                const std::string data = "data-" + std::to_string(::getpid()) + "-" + std::to_string(++files);
                std::filesystem::copy_file(path, ledger / data);
                append("F " + *key + " " + std::to_string(info.st_mode & 07777) + " " + data + "\n");
            }
        }

        void captureTree(const std::filesystem::path& folder) {
            capture(folder);
            for (const auto& item : std::filesystem::directory_iterator(folder)) {
                if (item.is_directory() && !item.is_symlink()) {
                    captureTree(item.path());
                } else if (item.is_regular_file() && !item.is_symlink()) {
                    capture(item.path());
                }
            }
        }

        // Keeps the item about to lose its name at `path` alive in limbo: a file by a second name, a folder
        // (emptied by then) by moving it there and leaving an empty stand-in for the removal to take. A
        // rename loses an item only when it replaces a file.
        void keepAlive(const std::filesystem::path& path, bool removal) {
            struct stat info {};
            const auto key = keyOf(path);
            if (!key || ::lstat(path.c_str(), &info) != 0 || (!removal && !S_ISREG(info.st_mode)) ||
                std::ranges::count(roots, path) != 0) {
                return;
            }
            const std::filesystem::path kept = limbo() / *key;
            if (S_ISDIR(info.st_mode)) {
                if (::rename(path.c_str(), kept.c_str()) == 0) {
                    ::mkdir(path.c_str(), 0700);
                }
            } else {
                ::link(path.c_str(), kept.c_str());
            }
        }
    };

    struct Ledger {
        // A folder's entries at its last flush, and when that was (the entry's place in the ledger).
        std::map<std::string, std::pair<std::size_t, std::vector<Entry>>> folders;
        // A file's bytes (a ledger file) and permissions at its last flush.
        std::map<std::string, std::pair<std::string, unsigned>> files;
        // Where each item stays: the folder that listed it at the latest flush.
        std::map<std::string, std::pair<std::size_t, std::string>> home;
        // How many flushes the ledger holds.
        std::size_t records = 0;
    };

    Ledger read() const {
        std::ifstream in(shared_->ledger / "log", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        std::size_t at = 0;
        const auto word = [&] {
            const std::size_t end = text.find_first_of(" \n", at);
            std::string result = text.substr(at, end - at);
            at = end + 1;
            return result;
        };
        const auto counted = [&] {
            const std::size_t colon = text.find(':', at);
            const std::size_t size = std::stoul(text.substr(at, colon - at));
            std::string result = text.substr(colon + 1, size);
            at = colon + 1 + size;
            return result;
        };
        Ledger ledger;
        std::size_t time = 0;
        for (; at < text.size(); ++time) {
            const std::string kind = word();
            const std::string key = word();
            if (kind == "F") {
                const unsigned mode = static_cast<unsigned>(std::stoul(word()));
                ledger.files[key] = {word(), mode};
                continue;
            }
            const int count = std::stoi(word());
            std::vector<Entry> entries;
            for (int i = 0; i < count; ++i) {
                Entry entry;
                entry.type = word()[0];
                entry.key = word();
                entry.mode = static_cast<unsigned>(std::stoul(word()));
                entry.name = counted();
                entry.link = counted();
                ++at; // the line's end
                entries.push_back(std::move(entry));
            }
            ledger.folders[key] = {time, std::move(entries)};
        }
        ledger.records = time;
        for (const auto& [folder, listing] : ledger.folders) {
            for (const Entry& entry : listing.second) {
                auto& home = ledger.home[entry.key];
                if (home.second.empty() || listing.first > home.first) {
                    home = {listing.first, folder};
                }
            }
        }
        return ledger;
    }

    static std::string contentOf(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Puts the items a folder listed at its last flush back in it, from limbo where they are alive still.
    void rebuild(const Ledger& ledger, const std::string& folderKey, const std::filesystem::path& folder,
                 std::set<std::string>& built) const {
        const auto listing = ledger.folders.find(folderKey);
        if (listing == ledger.folders.end()) {
            return; // made and never flushed: empty
        }
        for (const Entry& entry : listing->second.second) {
            if (ledger.home.at(entry.key).second != folderKey || !built.insert(entry.key).second) {
                continue; // it stays where a later flush saw it
            }
            const std::filesystem::path path = folder / entry.name;
            const std::filesystem::path kept = shared_->limbo() / entry.key;
            const bool alive = std::filesystem::exists(std::filesystem::symlink_status(kept));
            if (entry.type == 'l') {
                if (alive) {
                    std::filesystem::rename(kept, path);
                } else {
                    std::filesystem::create_symlink(entry.link, path);
                }
            } else if (entry.type == 'd') {
                if (alive) {
                    std::filesystem::rename(kept, path);
                } else {
                    std::filesystem::create_directory(path);
                }
                rebuild(ledger, entry.key, path, built);
                ::chmod(path.c_str(), entry.mode);
            } else {
                const auto flushed = ledger.files.find(entry.key);
                const std::string bytes =
                    flushed == ledger.files.end() ? "" : contentOf(shared_->ledger / flushed->second.first);
                if (alive) {
                    std::filesystem::rename(kept, path);
                }
                if (!alive || contentOf(path) != bytes) {
                    ::chmod(path.c_str(), 0600);
                    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                }
                ::chmod(path.c_str(), flushed == ledger.files.end() ? entry.mode : flushed->second.second);
            }
        }
    }

    TempFolder ledger_{"vorlanti-power-cut", TempFolder::inMemory()};
    std::shared_ptr<Shared> shared_;
    std::vector<std::string> rootKeys_;
    std::size_t initialRecords_ = 0;
};

} // namespace vorlanti::test
