#pragma once

#include <memory>
#include <optional>
#include <string>

// A throw-away certificate authority for signature tests: EC P-256 keys (quick to make) and X.509
// certificates built in memory with OpenSSL, handed out as PEM texts for files or for vorlanti-codesign.
namespace vorlanti::test {

// A certificate and its private key.
struct Identity {
    std::string certificate;
    std::string key;
};

// What a leaf certificate's extended key usage allows.
enum class Usage { codeSigning, emailProtection, none };

class TestAuthority {
public:
    // A self-signed root.
    explicit TestAuthority(const std::string& name);

    // A certificate authority issued by this one.
    TestAuthority intermediate(const std::string& name) const;
    // A signing certificate issued by this authority, with `team` as its subject OU (none when absent).
    Identity issue(const std::optional<std::string>& team, Usage usage = Usage::codeSigning) const;

    // This authority's own certificate.
    const std::string& certificate() const;

private:
    struct State;
    explicit TestAuthority(std::shared_ptr<const State> state);
    std::shared_ptr<const State> state_;
};

} // namespace vorlanti::test
