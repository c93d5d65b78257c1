#include "common/bundle_signer.h"

#include "signing/bundle_resources.h"
#include "signing/openssl_handles.h"

#include <fstream>
#include <limits>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace vorlanti {

namespace {

namespace fs = std::filesystem;


void freeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
using CertificatesHandle = std::unique_ptr<STACK_OF(X509), OpenSslRelease<freeCertificates>>;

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

X509Handle readCertificate(const fs::path& file) {
    BioHandle in(BIO_new_file(file.c_str(), "r"));
    if (!in)
        throw SigningError(file.string() + ": cannot be read");
    X509Handle certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        throw SigningError(file.string() + ": no PEM certificate: " + openSslErrors());
    return certificate;
}

KeyHandle readKey(const fs::path& file) {
    BioHandle in(BIO_new_file(file.c_str(), "r"));
    if (!in)
        throw SigningError(file.string() + ": cannot be read");
    // An empty passphrase instead of a prompt: an encrypted key fails here rather than waiting on a terminal.
    char empty[] = "";
    KeyHandle key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, empty));
    if (!key)
        throw SigningError(file.string() + ": no unencrypted PEM private key: " + openSslErrors());
    return key;
}

CertificatesHandle readChain(const std::optional<fs::path>& file) {
    CertificatesHandle chain(sk_X509_new_null());
    if (!chain)
        throw SigningError("out of memory");
    if (!file)
        return chain;
    BioHandle in(BIO_new_file(file->c_str(), "r"));
    if (!in)
        throw SigningError(file->string() + ": cannot be read");
    while (X509* certificate = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))
        if (!sk_X509_push(chain.get(), certificate)) {
            X509_free(certificate);
            throw SigningError("out of memory");
        }
    unsigned long last = ERR_peek_last_error();
    if (!(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE))
        throw SigningError(file->string() + ": malformed PEM certificates: " + openSslErrors());
    ERR_clear_error();
    if (sk_X509_num(chain.get()) == 0)
        throw SigningError(file->string() + ": no PEM certificate");
    return chain;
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
            throw SigningError(temporary.string() + ": cannot be written");
    }
    fs::rename(temporary, file);
}

} // namespace

struct BundleSigner::Keys {
    X509Handle certificate;
    KeyHandle key;
    CertificatesHandle chain;
    // OpenSSL's error queue is per thread, but one signing at a time keeps the shared key objects out of any
    // doubt; signing is quick next to everything around it.
    mutable std::mutex signing;

    // A detached DER CMS signature over the content. No S/MIME capabilities: they say nothing here and would
    // only vary with the OpenSSL build.
    std::string sign(BIO* content) const {
        std::lock_guard lock(signing);
        CmsHandle cms(CMS_sign(certificate.get(), key.get(), chain.get(), content,
                               CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
        if (!cms)
            throw SigningError("cannot sign: " + openSslErrors());
        BioHandle out(BIO_new(BIO_s_mem()));
        if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1)
            throw SigningError("cannot encode the signature: " + openSslErrors());
        char* data = nullptr;
        long size = BIO_get_mem_data(out.get(), &data);
        return std::string(data, static_cast<size_t>(size));
    }
};

BundleSigner BundleSigner::fromFiles(const fs::path& certificate, const fs::path& key,
                                     const std::optional<fs::path>& chain) {
    auto keys = std::make_shared<Keys>();
    keys->certificate = readCertificate(certificate);
    keys->key = readKey(key);
    // A key of another certificate would sign nothing that verifies; better to refuse it now than at every
    // signature made with it.
    if (X509_check_private_key(keys->certificate.get(), keys->key.get()) != 1) {
        ERR_clear_error();
        throw SigningError(key.string() + ": not the private key of " + certificate.string());
    }
    keys->chain = readChain(chain);
    return BundleSigner(std::move(keys));
}

std::string BundleSigner::signature(std::string_view content) const {
    if (content.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        throw SigningError("too much to sign in memory");
    BioHandle in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!in)
        throw SigningError("out of memory");
    return keys_->sign(in.get());
}

void BundleSigner::signBundle(const fs::path& bundle) const {
    std::string listing = codeResourcesText(listResources(bundle));
    std::string signatureBytes = signature(listing);
    fs::create_directories(bundle / codeSignatureFolder);
    writeFile(bundle / codeResourcesPath, listing);
    writeFile(bundle / codeSignaturePath, signatureBytes);
}

void BundleSigner::signFile(const fs::path& file) const {
    BioHandle content(BIO_new_file(file.c_str(), "rb"));
    if (!content)
        throw SigningError("cannot be read: " + openSslErrors());
    std::string signatureBytes = keys_->sign(content.get());
    fs::path target = file;
    target += fileSignatureSuffix;
    writeFile(target, signatureBytes);
}

} // namespace vorlanti
