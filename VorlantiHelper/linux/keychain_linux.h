#pragma once

#include "desktop.h"

#include <QCoroTask>
#include <QString>
#include <optional>
#include <string>

namespace vorlanti {

// The credential's one item in the desktop's Secret Service (GNOME Keyring, KWallet), reached through
// QtKeychain: one item per service address, named by the application id and the address. Anything but a clean
// answer counts as "no credential" on read and as a refusal on save. The credential is never written anywhere
// else: with no Secret Service there is simply no stored credential.
//
// Every operation is queued with the Secret Service when it is called, and QtKeychain runs its jobs one at a
// time in that order, so a deletion asked for after a save can never land before it.
class SecretKeychain : public Keychain {
public:
    // `service` is the application id, `account` the absolute text of the server address.
    SecretKeychain(QString service, QString account);

    const QString& service() const { return service_; }
    const QString& account() const { return account_; }

    // The stored credential, or nothing: no item, no Secret Service, a locked or refused keyring, or bytes
    // that are not UTF-8.
    QCoro::Task<std::optional<std::string>> read() override;
    // Replaces the item: deletes any earlier one (whatever that answers), then adds the new one. True when
    // the Secret Service kept it.
    QCoro::Task<bool> save(std::string credential) override;
    // Deletes the item; the answer is not looked at.
    QCoro::Task<> remove() override;

private:
    QString service_;
    QString account_;
};

} // namespace vorlanti
