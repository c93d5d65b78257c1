/*
 * Decides whether a CMS signature holds for a bundle folder or a single file, and names the team
 * that signed it. A public check runs its work as a lambda inside `guarded`, where a helper that
 * finds a fault throws and the message becomes `problem`. Signature and listing are read under
 * size caps, `verifiedSigner` checks the CMS structure against the anchors and yields the team,
 * and `requireTeam` compares it with the wanted one. For a bundle, the listing is parsed and the
 * files hashed only after that, so expensive work waits for a proven listing. The checks share the
 * OpenSSL error queue of the calling thread.
 */
#include "signing/code_signature.h"

#include "signing/bundle_resources.h"
#include "signing/openssl_handles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vorlanti {

namespace fs = std::filesystem;

// Sole owner of the raw store pointer. Copying is deleted because two copies would free the same
// store; copies of `TrustAnchors` share one `Store` through their `shared_ptr` instead.
struct TrustAnchors::Store {
    X509_STORE* certificates;
    explicit Store(X509_STORE* store) : certificates(store) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { X509_STORE_free(certificates); }
};

namespace {

// Signatures are small; these caps keep a hostile bundle from making us read gigabytes into memory.
constexpr off_t maxSignatureSize = 1 << 20;
// 64 << 20 is 67,108,864 bytes, which fits an `int`. The casts to `int` for `BIO_new_mem_buf` rely
// on both caps staying below 2 GiB.
constexpr off_t maxCodeResourcesSize = 64 << 20;

// Why a signature does not hold; caught at the edge of every check and turned into its problem text.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empties this thread's OpenSSL error queue into one line, so that no error outlives the check that made it.
std::string openSslErrors() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    // Each call removes the oldest entry and gives 0 once the queue is empty, so the text runs
    // from the first error to the last and the queue ends up drained.
    while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        if (!text.empty())
            text += "; ";
        // A code without a registered reason gives null here; the generic text in `reason` then
        // stands in.
        const char* reasonText = ERR_reason_error_string(code);
        text += reasonText ? reasonText : reason;
        // The extra data may be used as a C string only when the flag says that it is text.
        if ((flags & ERR_TXT_STRING) && data && *data)
            text += std::string(" (") + data + ")";
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

// Reads a whole small regular file, following no symbolic link in its last component.
std::string readSmallFile(const fs::path& file, off_t limit, const std::string& whenMissing) {
    // With O_NOFOLLOW a symbolic link makes the open fail, and O_NONBLOCK keeps a FIFO put in the
    // file's place from blocking the check before its type is known.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            throw Refused(whenMissing);
        throw Refused(file.string() + ": " + std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The type and size come from the open descriptor, not the path, so they describe the very
    // file that is read below even if the path is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw Refused(file.string() + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        throw Refused(file.string() + ": not a regular file");
    if (info.st_size > limit)
        throw Refused(file.string() + ": too large");
    std::string bytes(static_cast<size_t>(info.st_size), '\0');
    size_t done = 0;
    // A read may deliver less than asked, so it repeats until the size taken above is reached.
    // Bytes appended later are not read; a file that shrank ends the loop with 0, and the resize
    // drops the unfilled tail.
    while (done < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw Refused(file.string() + ": " + std::strerror(errno));
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

// The team identifier a signing certificate carries: its one subject OU, which must not be empty.
std::string teamOf(X509* leaf) {
    X509_NAME* subject = X509_get_subject_name(leaf);
    int at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (at < 0)
        throw Refused("the signing certificate names no team (no subject OU)");
    // The search resumes after the first match. Two OUs would leave it open which one is the team,
    // so neither is chosen.
    if (X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, at) >= 0)
        throw Refused("the signing certificate names more than one team (several subject OUs)");
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length < 0)
        throw Refused("the signing certificate's subject OU cannot be read: " + openSslErrors());
    // The explicit length keeps an embedded zero byte as part of the team, so such a name cannot
    // compare equal to its shorter beginning.
    std::string team(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    if (team.empty())
        throw Refused("the signing certificate names no team (empty subject OU)");
    return team;
}

// Verifies a detached DER CMS signature over `content` against the anchors alone, and returns its signer's
// team.
std::string verifiedSigner(const std::string& signature, BIO* content, const TrustAnchors& anchors) {
    // An empty set has a null `store()`, which is dereferenced further down.
    if (anchors.empty())
        throw Refused("no trusted anchor certificates");
    // The BIO reads straight from `signature` without copying, so the string must outlive it.
    BioHandle der(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    if (!der)
        throw Refused("out of memory");
    CmsHandle cms(d2i_CMS_bio(der.get(), nullptr));
    if (!cms)
        throw Refused("the signature is not a DER CMS structure: " + openSslErrors());
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        throw Refused("the signature is not CMS signed data");
    if (CMS_is_detached(cms.get()) != 1)
        throw Refused("the signature is not detached");
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        throw Refused("the signature must have exactly one signer");

    // The store's purpose is "any": the S/MIME purpose CMS would otherwise apply demands e-mail protection,
    // and code signing is required of the leaf below instead.
    if (CMS_verify(cms.get(), nullptr, anchors.store()->certificates, content, nullptr, CMS_BINARY) != 1)
        throw Refused("the signature does not verify: " + openSslErrors());

    // The signers are known only after a successful verification. The returned stack is ours to
    // free, but its certificates belong to `cms`, so `leaf` stays valid after the stack is gone.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    X509* leaf = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    if (!leaf)
        throw Refused("the signature's signer certificate is missing");
    // Without the extension OpenSSL reports every usage as allowed, so its presence is required first.
    if (!(X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
        throw Refused("the signing certificate is not for code signing (no code-signing extended key usage)");
    return teamOf(leaf);
}

// Without a wanted team, whichever team the verified certificate names is accepted.
void requireTeam(const std::string& signer, const std::optional<std::string>& team) {
    if (team && signer != *team)
        throw Refused("signed by team \"" + signer + "\", not \"" + *team + "\"");
}

// Runs a check that returns the team or throws. Clearing the queue first keeps errors left by
// earlier OpenSSL calls on this thread out of the problem text; clearing it again leaves none
// behind.
template <class Check>
SignatureCheck guarded(Check check) noexcept {
    ERR_clear_error();
    SignatureCheck result;
    try {
        result.team = check();
    } catch (const std::exception& error) {
        result.problem = error.what();
    } catch (...) {
        result.problem = "unexpected failure";
    }
    ERR_clear_error();
    return result;
}

} // namespace

// All or nothing: one bad block after two good certificates gives an empty set, not a set of two.
TrustAnchors TrustAnchors::fromPemFile(const fs::path& file) noexcept {
    TrustAnchors anchors;
    BioHandle in(BIO_new_file(file.c_str(), "r"));
    X509StoreHandle store(X509_STORE_new());
    int count = 0;
    bool malformed = false;
    if (in && store) {
        for (;;) {
            X509Handle certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
            if (!certificate) {
                unsigned long last = ERR_peek_last_error();
                // Running out of certificate blocks is how a good file ends; any other error spoils the file.
                malformed =
                    !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE);
                break;
            }
            // The store takes its own reference, so the handle may release ours at the end of each
            // round.
            if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) {
                malformed = true;
                break;
            }
            ++count;
        }
    }
    // Even a good file ends with a "no start line" error, which would otherwise stay queued on
    // this thread.
    ERR_clear_error();
    // A file without any certificate block is not malformed by the test above; the count of 0
    // catches it.
    if (malformed || count == 0 || X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1)
        return anchors;
    try {
        anchors.store_ = std::make_shared<const Store>(store.release());
    } catch (...) {
        return TrustAnchors();
    }
    return anchors;
}

SignatureCheck checkBundleSignature(const fs::path& bundle, const TrustAnchors& anchors,
                                    const std::optional<std::string>& team, const WrittenFiles* written,
                                    std::stop_token stop) noexcept {
    return guarded([&] {
        std::error_code error;
        // The link itself is examined, not its target; otherwise a linked bundle would pass as a
        // directory.
        const fs::file_status status = fs::symlink_status(bundle, error);
        // A missing path may set `error` as well, so this test comes first to give the plainer
        // message.
        if (status.type() == fs::file_type::not_found)
            throw Refused("nothing exists at this path");
        if (error)
            throw Refused(error.message());
        if (status.type() == fs::file_type::symlink)
            throw Refused("the bundle is a symbolic link");
        if (status.type() != fs::file_type::directory)
            throw Refused("not a bundle folder");

        const std::string signature = readSmallFile(bundle / codeSignaturePath, maxSignatureSize,
                                                    "not signed (no " + std::string(codeSignaturePath) + ")");
        const std::string listing = readSmallFile(bundle / codeResourcesPath, maxCodeResourcesSize,
                                                  "not signed (no " + std::string(codeResourcesPath) + ")");
        // The BIO views `listing` in place, so the bytes verified are the same bytes parsed below;
        // reading the file again could give others.
        BioHandle content(BIO_new_mem_buf(listing.data(), static_cast<int>(listing.size())));
        if (!content)
            throw Refused("out of memory");
        std::string signer = verifiedSigner(signature, content.get(), anchors);
        requireTeam(signer, team);

        const Resources listed = parseCodeResources(listing);
        const Resources found = listResources(bundle, written, stop);
        // Two passes make the sets equal. With a and b listed but a and c found, this one stops at
        // b; with only a listed, it succeeds and the second pass reports c.
        for (const auto& [path, digest] : listed) {
            auto present = found.find(path);
            if (present == found.end())
                throw Refused(path + ": listed but missing");
            if (present->second != digest)
                throw Refused(path + ": changed since signing");
        }
        for (const auto& [path, digest] : found)
            if (!listed.contains(path))
                throw Refused(path + ": not listed in CodeResources");
        return signer;
    });
}

SignatureCheck checkDetachedSignature(const fs::path& content, const fs::path& signature,
                                      const TrustAnchors& anchors,
                                      const std::optional<std::string>& team) noexcept {
    return guarded([&] {
        const std::string der =
            readSmallFile(signature, maxSignatureSize, "not signed (no " + signature.string() + ")");
        std::error_code error;
        // Links are followed here, unlike for the signature, because `SignedByTeam::ours` passes
        // /proc/self/exe, which is one. A failed status is not a regular file either, so `error`
        // needs no test of its own.
        if (!fs::is_regular_file(fs::status(content, error)))
            throw Refused(content.string() + ": not a regular file");
        // The content is streamed from disk, so no size cap applies to it.
        BioHandle bytes(BIO_new_file(content.c_str(), "rb"));
        if (!bytes)
            throw Refused(content.string() + ": cannot be read: " + openSslErrors());
        std::string signer = verifiedSigner(der, bytes.get(), anchors);
        requireTeam(signer, team);
        return signer;
    });
}

SignatureCheck checkFileSignature(const fs::path& file, const TrustAnchors& anchors,
                                  const std::optional<std::string>& team) noexcept {
    fs::path signature = file;
    // `+=` extends the last component, turning `bin/tool` into `bin/tool.codesig`; `/=` would look
    // for a file inside a folder named `tool`.
    signature += fileSignatureSuffix;
    return checkDetachedSignature(file, signature, anchors, team);
}

} // namespace vorlanti
