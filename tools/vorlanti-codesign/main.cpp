// vorlanti-codesign: signs plug-in bundles and single files (the helper's executable) in the format the
// helper checks, and verifies them the way the helper does.
//
//   vorlanti-codesign sign --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] PATH
//   vorlanti-codesign verify --anchors ANCHORS.pem [--team TEAM] PATH

#include "installer/bundle_resources.h"
#include "installer/code_signature.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace vorlanti;

constexpr int exitFailed = 1;
constexpr int exitUsage = 2;

constexpr const char* usageText =
    "usage: vorlanti-codesign sign --cert LEAF.pem --key KEY.pem [--chain CHAIN.pem] PATH\n"
    "       vorlanti-codesign verify --anchors ANCHORS.pem [--team TEAM] PATH\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <auto release>
struct Release {
    template <class T>
    void operator()(T* handle) const {
        release(handle);
    }
};
using BioHandle = std::unique_ptr<BIO, Release<BIO_free>>;
using CmsHandle = std::unique_ptr<CMS_ContentInfo, Release<CMS_ContentInfo_free>>;
using X509Handle = std::unique_ptr<X509, Release<X509_free>>;
using KeyHandle = std::unique_ptr<EVP_PKEY, Release<EVP_PKEY_free>>;

void freeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
using CertificatesHandle = std::unique_ptr<STACK_OF(X509), Release<freeCertificates>>;

std::string openSslErrors() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        if (!text.empty())
            text += "; ";
        const char* reason = ERR_reason_error_string(code);
        text += reason ? reason : "unknown error";
    }
    return text.empty() ? "unknown OpenSSL error" : text;
}

// The command line: one verb, its --options (each once), one PATH.
struct Arguments {
    std::string verb;
    std::map<std::string, std::string> options;
    fs::path path;
};

Arguments parse(int argc, char** argv, const std::set<std::string>& allowed) {
    Arguments arguments;
    arguments.verb = argv[1];
    std::optional<fs::path> path;
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (word.starts_with("--")) {
            if (!allowed.contains(word))
                throw UsageError("unknown option " + word);
            if (i + 1 >= argc)
                throw UsageError(word + " needs a value");
            if (!arguments.options.emplace(word, argv[++i]).second)
                throw UsageError(word + " given twice");
        } else if (path) {
            throw UsageError("more than one PATH");
        } else {
            path = word;
        }
    }
    if (!path)
        throw UsageError("no PATH");
    arguments.path = *path;
    return arguments;
}

std::string required(const Arguments& arguments, const std::string& option) {
    auto found = arguments.options.find(option);
    if (found == arguments.options.end())
        throw UsageError(option + " is required");
    return found->second;
}

X509Handle readCertificate(const std::string& file) {
    BioHandle in(BIO_new_file(file.c_str(), "r"));
    if (!in)
        throw Failure(file + ": cannot be read");
    X509Handle certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        throw Failure(file + ": no PEM certificate: " + openSslErrors());
    return certificate;
}

KeyHandle readKey(const std::string& file) {
    BioHandle in(BIO_new_file(file.c_str(), "r"));
    if (!in)
        throw Failure(file + ": cannot be read");
    // An empty passphrase instead of a prompt: an encrypted key fails here rather than waiting on a terminal.
    char empty[] = "";
    KeyHandle key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, empty));
    if (!key)
        throw Failure(file + ": no unencrypted PEM private key: " + openSslErrors());
    return key;
}

CertificatesHandle readChain(const std::optional<std::string>& file) {
    CertificatesHandle chain(sk_X509_new_null());
    if (!chain)
        throw Failure("out of memory");
    if (!file)
        return chain;
    BioHandle in(BIO_new_file(file->c_str(), "r"));
    if (!in)
        throw Failure(*file + ": cannot be read");
    while (X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))
        if (!sk_X509_push(chain.get(), certificate)) {
            X509_free(certificate);
            throw Failure("out of memory");
        }
    unsigned long last = ERR_peek_last_error();
    if (!(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
        throw Failure(*file + ": malformed PEM certificates: " + openSslErrors());
    ERR_clear_error();
    if (sk_X509_num(chain.get()) == 0)
        throw Failure(*file + ": no PEM certificate");
    return chain;
}

// A detached DER CMS signature over the content, with the signer's certificate and the chain. No S/MIME
// capabilities: they say nothing here and would only vary with the OpenSSL build.
std::string signDetached(BIO* content, X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain) {
    CmsHandle cms(CMS_sign(certificate, key, chain, content, CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms)
        throw Failure("cannot sign: " + openSslErrors());
    BioHandle out(BIO_new(BIO_s_mem()));
    if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1)
        throw Failure("cannot encode the signature: " + openSslErrors());
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// Replaces a file's contents through a temporary file, so that a failed write leaves the old file whole.
void writeFile(const fs::path& file, const std::string& bytes) {
    fs::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out)
            throw Failure(temporary.string() + ": cannot be written");
    }
    fs::rename(temporary, file);
}

int sign(const Arguments& arguments) {
    X509Handle certificate = readCertificate(required(arguments, "--cert"));
    KeyHandle key = readKey(required(arguments, "--key"));
    auto chainOption = arguments.options.find("--chain");
    CertificatesHandle chain =
        readChain(chainOption == arguments.options.end() ? std::nullopt
                                                         : std::optional<std::string>(chainOption->second));
    const fs::path& path = arguments.path;
    const fs::file_status status = fs::symlink_status(path);

    if (fs::is_directory(status)) {
        std::string listing;
        try {
            listing = codeResourcesText(listResources(path));
        } catch (const ResourceError& error) {
            throw Failure(std::string("cannot sign this bundle: ") + error.what());
        }
        BioHandle content(BIO_new_mem_buf(listing.data(), static_cast<int>(listing.size())));
        if (!content)
            throw Failure("out of memory");
        std::string signature = signDetached(content.get(), certificate.get(), key.get(), chain.get());
        fs::create_directories(path / codeSignatureFolder);
        writeFile(path / codeResourcesPath, listing);
        writeFile(path / codeSignaturePath, signature);
        return 0;
    }
    if (fs::is_regular_file(status)) {
        BioHandle content(BIO_new_file(path.c_str(), "rb"));
        if (!content)
            throw Failure("cannot be read: " + openSslErrors());
        std::string signature = signDetached(content.get(), certificate.get(), key.get(), chain.get());
        fs::path target = path;
        target += fileSignatureSuffix;
        writeFile(target, signature);
        return 0;
    }
    if (!fs::exists(status))
        throw Failure("nothing exists at this path");
    throw Failure("neither a bundle folder nor a regular file");
}

int verify(const Arguments& arguments) {
    const std::string anchorsFile = required(arguments, "--anchors");
    auto teamOption = arguments.options.find("--team");
    std::optional<std::string> team;
    if (teamOption != arguments.options.end())
        team = teamOption->second;
    // As in the helper: without a team identifier nothing is trusted, and the path is not even looked at.
    if (team && team->empty())
        throw Failure("no team identifier: nothing is signed by it");
    TrustAnchors anchors = TrustAnchors::fromPemFile(anchorsFile);
    if (anchors.empty())
        throw Failure(anchorsFile + ": no trusted anchor certificates");

    std::error_code error;
    const bool file = fs::is_regular_file(fs::symlink_status(arguments.path, error));
    SignatureCheck check = file ? checkFileSignature(arguments.path, anchors, team)
                                : checkBundleSignature(arguments.path, anchors, team);
    if (!check.team)
        throw Failure(check.problem);
    std::cout << *check.team << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << usageText;
        return exitUsage;
    }
    const std::string verb = argv[1];
    std::string path;
    try {
        if (verb == "sign") {
            Arguments arguments = parse(argc, argv, {"--cert", "--key", "--chain"});
            path = arguments.path.string();
            return sign(arguments);
        }
        if (verb == "verify") {
            Arguments arguments = parse(argc, argv, {"--anchors", "--team"});
            path = arguments.path.string();
            return verify(arguments);
        }
        throw UsageError("unknown command " + verb);
    } catch (const UsageError& error) {
        std::cerr << "vorlanti-codesign: " << error.what() << '\n' << usageText;
        return exitUsage;
    } catch (const std::exception& error) {
        std::cerr << "vorlanti-codesign: " << path << ": " << error.what() << '\n';
        return exitFailed;
    }
}
