#pragma once

#include "desktop.h"

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <string>

namespace vorlanti {

// The credential's one item in the desktop's Secret Service (GNOME Keyring, KWallet), reached through
// QtKeychain: one item per service address, named by the application id and the address. The credential is
// kept as a text secret, its own characters, so that other Secret Service tools read the credential itself;
// an item from earlier versions, which kept it base64-encoded, is still read. On read, only a clean "no such
// item" counts as no credential; any other failure (a locked keyring, a refusal, no Secret Service) means the
// store could not be read. On save, anything but a clean answer is a refusal. The credential is never written
// anywhere else: with no Secret Service there is simply no stored credential.
//
// Every operation is queued with the Secret Service when it is called, and QtKeychain runs its jobs one at a
// time in that order, so a deletion asked for after a save can never land before it.
class SecretKeychain : public Keychain {
public:
    // `service` is the application id, `account` the absolute text of the server address.
    SecretKeychain(QString service, QString account);

    const QString& service() const { return service_; }
    const QString& account() const { return account_; }

    // The stored credential; no item (also for bytes that are not UTF-8, which no credential of ours is); or
    // "cannot read" for no Secret Service, a locked or refused keyring, or any other error.
    QCoro::Task<KeychainRead> read() override;
    // Replaces the item: deletes any earlier one (whatever that answers), then adds the new one. True when
    // the Secret Service kept it.
    QCoro::Task<bool> save(std::string credential) override;
    // Deletes the item; the answer is not looked at.
    QCoro::Task<> remove() override;

private:
    QString service_;
    QString account_;
};

// The keychain seam's maker: one `SecretKeychain` per service address.
class SecretKeychains : public Keychains {
public:
    std::shared_ptr<Keychain> keychain(const std::string& account, const std::string& service) override;
};

} // namespace vorlanti
