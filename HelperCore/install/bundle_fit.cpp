/*
 * Decides whether an unpacked plug-in bundle can be loaded on a given processor. checkFits picks
 * the check by the format's module rule: for VST3 and CLAP the module's path is built from the
 * bundle's and the processor's names, while for LV2 the manifest is parsed and the modules it
 * names are turned back into paths in the bundle. Both ways lead to the ELF header check. Refusals
 * leave as InstallError exceptions, so a normal return means the bundle was accepted.
 */
#include "install/bundle_fit.h"

#include "base/install_error.h"
#include "install/elf_module.h"

#include <array>
#include <cctype>
#include <cstring>
#include <elf.h>
#include <serd/serd.h>
#include <sys/utsname.h>
#include <vector>

namespace vorlanti {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view lv2Binary = "http://lv2plug.in/ns/lv2core#binary";

// Callers count on this not returning: checkFits and checkLv2 dereference an optional right after
// the test that calls it.
[[noreturn]] void notFit(std::string detail) {
    throw InstallError::notForThisComputer(std::move(detail));
}

// The module at `path` inside the bundle (named `shown` in messages) must be a shared object for `machine`.
void checkModule(const FileSystem& files, const fs::path& path, const std::string& shown,
                 const Processor& machine) {
    if (!files.exists(path))
        notFit(shown + " is missing");
    checkSharedObject(files.map(path).bytes(), shown, machine);
}

// A CLAP module must, besides, export the entry point through which a host reaches its plug-ins.
void checkClap(const FileSystem& files, const fs::path& path, const std::string& shown,
               const Processor& machine) {
    if (!files.exists(path))
        notFit(shown + " is missing");
    // Held in a variable because both the header check and the export lookup read the mapped
    // bytes.
    const MappedFile module = files.map(path);
    // Must come before findExport, which expects an ELF file that has passed this check.
    checkSharedObject(module.bytes(), shown, machine);
    switch (findExport(module.bytes(), "clap_entry")) {
    case Export::exported:
        return;
    case Export::absent:
        throw InstallError::notAPlugin("CLAP", shown + " does not export clap_entry");
    case Export::noTable:
        throw InstallError::notAPlugin("CLAP", shown + " exports nothing");
    case Export::damaged:
        throw InstallError::notAPlugin("CLAP", shown + " is cut short or damaged");
    }
}

// The modules an LV2 manifest names (lv2:binary objects), as the URIs written, resolved against the bundle.
struct Binaries {
    // Made and freed by checkLv2; the callbacks only borrow it.
    SerdEnv* env;
    std::vector<std::string> uris;
    // Set when a lv2:binary object yields no URI, so that checkLv2 can refuse the manifest after
    // parsing.
    bool malformed = false;
};

// Serd reports directives and statements in file order, so the environment must follow each base
// and prefix change for later names to expand correctly.
SerdStatus onBase(void* handle, const SerdNode* uri) {
    return serd_env_set_base_uri(static_cast<Binaries*>(handle)->env, uri);
}

SerdStatus onPrefix(void* handle, const SerdNode* name, const SerdNode* uri) {
    return serd_env_set_prefix(static_cast<Binaries*>(handle)->env, name, uri);
}

// The full URI of a node: a relative URI is resolved against the current base, a prefixed name is
// joined from its prefix's URI and its suffix. Empty for literals, blank nodes and undefined
// prefixes.
std::string expanded(SerdEnv* env, const SerdNode* node) {
    if (node->type == SERD_URI) {
        SerdURI base;
        serd_env_get_base_uri(env, &base);
        SerdURI parsed;
        // The resolved node owns its buffer, so the text is copied out before the node is freed.
        SerdNode absolute = serd_node_new_uri_from_node(node, &base, &parsed);
        std::string text(reinterpret_cast<const char*>(absolute.buf), absolute.n_bytes);
        serd_node_free(&absolute);
        return text;
    }
    if (node->type == SERD_CURIE) {
        SerdChunk prefix;
        SerdChunk suffix;
        if (serd_env_expand(env, node, &prefix, &suffix) != SERD_SUCCESS)
            return {};
        return std::string(reinterpret_cast<const char*>(prefix.buf), prefix.len) +
               std::string(reinterpret_cast<const char*>(suffix.buf), suffix.len);
    }
    return {};
}

SerdStatus onStatement(void* handle, SerdStatementFlags, const SerdNode*, const SerdNode*,
                       const SerdNode* predicate, const SerdNode* object, const SerdNode*, const SerdNode*) {
    auto* binaries = static_cast<Binaries*>(handle);
    if (expanded(binaries->env, predicate) == lv2Binary) {
        std::string uri = expanded(binaries->env, object);
        if (uri.empty())
            binaries->malformed = true;
        else
            binaries->uris.push_back(std::move(uri));
    }
    return SERD_SUCCESS;
}

// The path inside the bundle that a file URI names, or nothing when it names anything outside the bundle.
std::optional<fs::path> insideBundle(const std::string& uri, const std::string& bundleUri,
                                     const fs::path& bundle) {
    // Matches only at position 0, so the bundle's URI must be the very start.
    if (uri.rfind(bundleUri, 0) != 0)
        return std::nullopt;
    std::string relative = uri.substr(bundleUri.size());
    // Percent escapes are decoded; a module name that needs one is unusual but allowed.
    std::string decoded;
    for (std::size_t i = 0; i < relative.size(); ++i) {
        if (relative[i] == '%' && i + 2 < relative.size() &&
            std::isxdigit(static_cast<unsigned char>(relative[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(relative[i + 2]))) {
            // "%20" becomes 32, a space; the loop's own increment then passes the "%". A "%"
            // without two hex digits after it is kept as written.
            decoded += static_cast<char>(std::stoi(relative.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            decoded += relative[i];
        }
    }
    // Normalised after decoding, so that escaped dots count too: "a/../x.so" becomes "x.so", while
    // "a/../../x.so" becomes "../x.so" and is refused below.
    const fs::path path = fs::path(decoded).lexically_normal();
    // An absolute path has to be refused here, since joining it to the bundle would replace the
    // bundle's path altogether.
    if (decoded.empty() || path.is_absolute() || path.empty() || *path.begin() == "..")
        return std::nullopt;
    return bundle / path;
}

void checkLv2(const FileSystem& files, const fs::path& bundle, const Processor& machine) {
    const fs::path manifest = bundle / "manifest.ttl";
    if (!files.exists(manifest))
        notFit("manifest.ttl is missing");
    const std::string text = files.readFile(manifest);

    // The manifest is read with the bundle folder as its base, as a host reads it. A file URI names an
    // absolute path, so a bundle under a relative home is made absolute first.
    const fs::path where = fs::absolute(bundle);
    SerdNode folder =
        serd_node_new_file_uri(reinterpret_cast<const std::uint8_t*>(where.c_str()), nullptr, nullptr, true);
    // The closing slash makes "x.so" resolve to ".../Foo.lv2/x.so"; without it the last segment
    // would be replaced, giving ".../x.so". It also keeps a sibling such as "Foo.lv2-old" from
    // matching as a prefix.
    const std::string bundleUri =
        std::string(reinterpret_cast<const char*>(folder.buf), folder.n_bytes) + "/";
    serd_node_free(&folder);
    // This node only points at bundleUri's characters, so that string must outlive it.
    SerdNode base = serd_node_from_string(SERD_URI, reinterpret_cast<const std::uint8_t*>(bundleUri.c_str()));
    Binaries binaries{serd_env_new(&base), {}};
    SerdReader* reader =
        serd_reader_new(SERD_TURTLE, &binaries, nullptr, onBase, onPrefix, onStatement, nullptr);
    // Without a sink serd prints syntax errors to stderr; here the status alone reports them.
    serd_reader_set_error_sink(
        reader, [](void*, const SerdError*) { return SERD_SUCCESS; }, nullptr);
    const SerdStatus status =
        serd_reader_read_string(reader, reinterpret_cast<const std::uint8_t*>(text.c_str()));
    // Both are released before the checks below, which may throw.
    serd_reader_free(reader);
    serd_env_free(binaries.env);
    if (status != SERD_SUCCESS || binaries.malformed)
        notFit("manifest.ttl cannot be read");
    if (binaries.uris.empty())
        notFit("manifest.ttl names no module");
    // One module that does not fit refuses the whole bundle, even if others would.
    for (const std::string& uri : binaries.uris) {
        const std::optional<fs::path> module = insideBundle(uri, bundleUri, where);
        if (!module)
            notFit("manifest.ttl names a module outside the bundle");
        checkModule(files, *module, fs::relative(*module, where).string(), machine);
    }
}

} // namespace

std::optional<Processor> processorNamed(const std::string& name) {
    struct Row {
        std::string_view name;
        std::uint16_t elfMachine;
        std::uint8_t elfClass;
    };
    // Names must match exactly. Several share an ELF machine, yet the result keeps the name given,
    // so i686 leads to the folder "i686-linux" and not "i386-linux".
    static constexpr std::array<Row, 10> rows = {{
        {"x86_64", EM_X86_64, ELFCLASS64},
        {"aarch64", EM_AARCH64, ELFCLASS64},
        {"i386", EM_386, ELFCLASS32},
        {"i486", EM_386, ELFCLASS32},
        {"i586", EM_386, ELFCLASS32},
        {"i686", EM_386, ELFCLASS32},
        {"armv6l", EM_ARM, ELFCLASS32},
        {"armv7l", EM_ARM, ELFCLASS32},
        {"riscv64", EM_RISCV, ELFCLASS64},
        {"ppc64le", EM_PPC64, ELFCLASS64},
    }};
    for (const Row& row : rows)
        if (row.name == name)
            return Processor{name, row.elfMachine, row.elfClass};
    return std::nullopt;
}

std::optional<Processor> thisProcessor() {
    utsname system{};
    if (::uname(&system) != 0)
        return std::nullopt;
    return processorNamed(system.machine);
}

fs::path moduleIn(const Format& format, const fs::path& bundle, const Processor& machine) {
    // For Foo.vst3 on x86_64 this gives Contents/x86_64-linux/Foo.so. Only the last extension is
    // dropped, so Foo.1.vst3 gives Foo.1.so.
    const std::string extension = format.module == ModuleRule::clap ? ".clap" : ".so";
    return fs::path("Contents") / (machine.name + "-linux") / (bundle.stem().string() + extension);
}

void checkFits(const FileSystem& files, const Format& format, const fs::path& bundle,
               const std::optional<Processor>& machine) {
    // Tested before the processor, so a format without a module rule is accepted even on an
    // unknown machine.
    if (format.module == ModuleRule::none)
        return;
    if (!machine)
        notFit("plugins are not made for this computer's kind of processor");
    switch (format.module) {
    case ModuleRule::none:
        return;
    case ModuleRule::vst3Linux: {
        const fs::path module = moduleIn(format, bundle, *machine);
        checkModule(files, bundle / module, module.string(), *machine);
        return;
    }
    case ModuleRule::clap: {
        const fs::path module = moduleIn(format, bundle, *machine);
        checkClap(files, bundle / module, module.string(), *machine);
        return;
    }
    case ModuleRule::lv2:
        checkLv2(files, bundle, *machine);
        return;
    }
}

} // namespace vorlanti
