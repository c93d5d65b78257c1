#include "linux/keychain_linux.h"

#include "base/utf8.h"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <qt6keychain/keychain.h>

namespace vorlanti {

namespace {

// Queues a job; it deletes itself once it has reported.
template <typename Job>
Job* start(Job* job) {
    // Never a plain-text file in place of the Secret Service.
    job->setInsecureFallback(false);
    job->setAutoDelete(true);
    job->start();
    return job;
}

// Waits for a started job. QtKeychain starts the work from the event loop, so `finished` cannot fire before
// the await has connected to it.
QCoro::Task<QKeychain::Error> finished(QKeychain::Job* job) {
    co_await qCoro(job, &QKeychain::Job::finished);
    co_return job->error();
}

// Whether the Secret Service keeps our item, or the collection it would be in, locked. A lookup through
// libsecret tries to unlock, and when no one can be asked for the password it reports the item as missing; so
// a "not found" is checked here before it is believed. No answer (no Secret Service on the bus, another
// backend) is no proof of a lock.
QCoro::Task<bool> lockedAway(QString service, QString account) {
    constexpr auto name = "org.freedesktop.secrets";
    static const bool registered = [] {
        qDBusRegisterMetaType<QMap<QString, QString>>();
        qDBusRegisterMetaType<QList<QDBusObjectPath>>();
        return true;
    }();
    Q_UNUSED(registered);
    QDBusConnection bus = QDBusConnection::sessionBus();

    QDBusMessage search = QDBusMessage::createMethodCall(name, "/org/freedesktop/secrets",
                                                         "org.freedesktop.Secret.Service", "SearchItems");
    search << QVariant::fromValue(QMap<QString, QString>{{"user", account}, {"server", service}});
    QDBusPendingCall searching = bus.asyncCall(search);
    const QDBusMessage found = co_await searching;
    if (found.type() == QDBusMessage::ReplyMessage && found.arguments().size() == 2 &&
        !qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1)).isEmpty())
        co_return true;

    QDBusMessage get = QDBusMessage::createMethodCall(name, "/org/freedesktop/secrets/aliases/default",
                                                      "org.freedesktop.DBus.Properties", "Get");
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    QDBusPendingCall getting = bus.asyncCall(get);
    const QDBusMessage locked = co_await getting;
    co_return locked.type() == QDBusMessage::ReplyMessage && !locked.arguments().isEmpty() &&
        locked.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

} // namespace

SecretKeychain::SecretKeychain(QString service, QString account)
    : service_(std::move(service)), account_(std::move(account)) {}

QCoro::Task<KeychainRead> SecretKeychain::read() {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(account_);
    // The job is deleted after `finished` has been delivered, so its data is taken in the same turn.
    // QtKeychain looks for the text item first and then for one in the base64 form, which it decodes.
    KeychainRead found = KeychainRead::cannotRead();
    QObject::connect(job, &QKeychain::Job::finished, job, [&found, job] {
        if (job->error() == QKeychain::EntryNotFound) {
            found = KeychainRead::none();
            return;
        }
        if (job->error() != QKeychain::NoError)
            return;
        const QByteArray data = job->binaryData();
        std::string bytes(data.constData(), static_cast<std::size_t>(data.size()));
        found = decodeUtf8(bytes) == bytes ? KeychainRead::found(std::move(bytes)) : KeychainRead::none();
    });
    co_await finished(start(job));
    if (found == KeychainRead::none()) {
        const bool locked = co_await lockedAway(service_, account_);
        if (locked)
            co_return KeychainRead::cannotRead();
    }
    co_return found;
}

QCoro::Task<bool> SecretKeychain::save(std::string credential) {
    // Both jobs are queued now, in this order; only the write's answer matters.
    auto* deletion = new QKeychain::DeletePasswordJob(service_);
    deletion->setKey(account_);
    start(deletion);
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(account_);
    job->setTextData(QString::fromStdString(credential));
    co_return co_await finished(start(job)) == QKeychain::NoError;
}

QCoro::Task<> SecretKeychain::remove() {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(account_);
    co_await finished(start(job));
}

std::shared_ptr<Keychain> SecretKeychains::keychain(const std::string& account, const std::string& service) {
    return std::make_shared<SecretKeychain>(QString::fromStdString(service), QString::fromStdString(account));
}

} // namespace vorlanti
