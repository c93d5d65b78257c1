#include "linux/keychain_linux.h"

#include "installer/utf8.h"

#include <QCoroSignal>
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

} // namespace

SecretKeychain::SecretKeychain(QString service, QString account)
    : service_(std::move(service)), account_(std::move(account)) {}

QCoro::Task<std::optional<std::string>> SecretKeychain::read() {
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(account_);
    // The job is deleted after `finished` has been delivered, so its data is taken in the same turn.
    std::optional<std::string> credential;
    QObject::connect(job, &QKeychain::Job::finished, job, [&credential, job] {
        if (job->error() != QKeychain::NoError)
            return;
        const QByteArray data = job->binaryData();
        std::string bytes(data.constData(), static_cast<std::size_t>(data.size()));
        if (decodeUtf8(bytes) == bytes)
            credential = std::move(bytes);
    });
    co_await finished(start(job));
    co_return credential;
}

QCoro::Task<bool> SecretKeychain::save(std::string credential) {
    // Both jobs are queued now, in this order; only the write's answer matters.
    auto* deletion = new QKeychain::DeletePasswordJob(service_);
    deletion->setKey(account_);
    start(deletion);
    auto* job = new QKeychain::WritePasswordJob(service_);
    job->setKey(account_);
    job->setBinaryData(QByteArray(credential.data(), static_cast<qsizetype>(credential.size())));
    co_return co_await finished(start(job)) == QKeychain::NoError;
}

QCoro::Task<> SecretKeychain::remove() {
    auto* job = new QKeychain::DeletePasswordJob(service_);
    job->setKey(account_);
    co_await finished(start(job));
}

} // namespace vorlanti
