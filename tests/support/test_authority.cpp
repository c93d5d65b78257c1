/*
 * Makes P-256 keys and X.509 certificates in memory and hands them out as PEM text. A root signs
 * itself; an intermediate or a leaf takes its issuer name and signature from the state of the
 * authority that makes it, so an authority has to keep its own certificate and key. That state is
 * immutable and shared between copies of an authority. OpenSSL results go through one helper that
 * throws, so a certificate with a failed step is not handed out.
 */
#include "support/test_authority.h"

#include "signing/openssl_handles.h"

#include <atomic>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorlanti::test {
namespace {


// The exception carries only `what`, not OpenSSL's own error queue, so the label has to tell one
// failing step from another.
void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test authority: ") + what);
}

KeyHandle newKey() {
    KeyHandle key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation");
    return key;
}

struct NameEntry {
    const char* field;
    std::string value;
};

struct Extension {
    int nid;
    const char* value;
};

// A version 3 certificate for `subjectKey`, signed by `issuer` (itself when null) with `issuerKey`.
X509Handle makeCertificate(const std::vector<NameEntry>& subject, EVP_PKEY* subjectKey, X509* issuer,
                           EVP_PKEY* issuerKey, const std::vector<Extension>& extensions) {
    // Shared by all authorities in the process, so their certificates get different serial numbers
    // even under different issuers. Atomic, so two threads cannot draw the same one.
    static std::atomic<long> serial{1};
    X509Handle certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509* cert = certificate.get();
    check(X509_set_version(cert, X509_VERSION_3) == 1, "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++) == 1, "serial");
    // The adjustment is in seconds from now: valid from an hour ago, which tolerates a clock
    // slightly behind, until 86400 seconds ahead.
    check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "not before");
    check(X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) != nullptr, "not after");
    X509_NAME* name = X509_get_subject_name(cert);
    // The first -1 lets OpenSSL measure the C string, the second appends at the end, and 0 starts
    // a new name component, so the entries keep the order of `subject`.
    for (const auto& entry : subject)
        check(X509_NAME_add_entry_by_txt(name, entry.field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(entry.value.c_str()), -1, -1,
                                         0) == 1,
              "subject");
    // The name is copied as it stands, so for a self-signed certificate the subject entries must
    // already be in place.
    check(X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    check(X509_set_pubkey(cert, subjectKey) == 1, "public key");

    X509V3_CTX context;
    // "hash" is computed from the subject's public key and "keyid" is looked up in the issuer,
    // both through this context, so the public key has to be set first.
    X509V3_set_ctx(&context, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    for (const auto& extension : extensions) {
        X509_EXTENSION* made = X509V3_EXT_conf_nid(nullptr, &context, extension.nid, extension.value);
        check(made != nullptr, extension.value);
        int added = X509_add_ext(cert, made, -1);
        // X509_add_ext stores a copy. Freeing ours before the check keeps a throw from leaking it.
        X509_EXTENSION_free(made);
        check(added == 1, "add extension");
    }
    // The signature covers everything set above, so it comes last. X509_sign returns the
    // signature's size, hence the test for more than zero.
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign");
    return certificate;
}

std::string pem(X509* certificate) {
    BioHandle out(BIO_new(BIO_s_mem()));
    check(out && PEM_write_bio_X509(out.get(), certificate) == 1, "certificate PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    // `data` points into the BIO's own buffer, so the text is copied before `out` goes.
    return std::string(data, static_cast<size_t>(size));
}

std::string pem(EVP_PKEY* key) {
    BioHandle out(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted, so a tool can load it without a
    // prompt.
    check(out && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "key PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

const std::vector<Extension> authorityExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid"},
};

} // namespace

// The PEM text is made once and kept here, so certificate() can return a reference that stays
// valid as long as the state does.
struct TestAuthority::State {
    X509Handle certificate;
    KeyHandle key;
    std::string certificatePem;
};

TestAuthority::TestAuthority(std::shared_ptr<const State> state) : state_(std::move(state)) {}

TestAuthority::TestAuthority(const std::string& name) {
    KeyHandle key = newKey();
    X509Handle certificate = makeCertificate({{"O", "Test Authorities"}, {"CN", name}}, key.get(), nullptr,
                                             key.get(), authorityExtensions);
    std::string text = pem(certificate.get());
    state_ = std::make_shared<const State>(State{std::move(certificate), std::move(key), std::move(text)});
}

TestAuthority TestAuthority::intermediate(const std::string& name) const {
    KeyHandle key = newKey();
    // The new key goes into the certificate, but this authority's key signs it.
    X509Handle certificate =
        makeCertificate({{"O", "Test Authorities"}, {"CN", name}}, key.get(), state_->certificate.get(),
                        state_->key.get(), authorityExtensions);
    std::string text = pem(certificate.get());
    return TestAuthority(
        std::make_shared<const State>(State{std::move(certificate), std::move(key), std::move(text)}));
}

Identity TestAuthority::issue(const std::optional<std::string>& team, Usage usage) const {
    KeyHandle key = newKey();
    std::vector<NameEntry> subject = {{"O", "Test Vendor"}};
    if (team)
        subject.push_back({"OU", *team});
    // Team "CMDLINE001" gives OU=CMDLINE001 and CN=Test Signer CMDLINE001. With no team there is
    // no OU entry at all, rather than an empty one.
    subject.push_back({"CN", "Test Signer " + team.value_or("without team")});
    std::vector<Extension> extensions = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid"},
    };
    // Usage::none matches neither test, which leaves the certificate without an extended key
    // usage.
    if (usage == Usage::codeSigning)
        extensions.push_back({NID_ext_key_usage, "codeSigning"});
    if (usage == Usage::emailProtection)
        extensions.push_back({NID_ext_key_usage, "emailProtection"});
    X509Handle certificate =
        makeCertificate(subject, key.get(), state_->certificate.get(), state_->key.get(), extensions);
    return Identity{pem(certificate.get()), pem(key.get())};
}

const std::string& TestAuthority::certificate() const {
    return state_->certificatePem;
}

} // namespace vorlanti::test
