#include "helper_app.h"

#include "error_text.h"
#include "models/music_programs.h"
#include "models/notes.h"
#include "uuid.h"

#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace vorlanti {

namespace {

using namespace std::chrono_literals;

constexpr auto checkPeriod = 300s;
constexpr auto routineSpacing = 60s;
// RFC 8628: the client adds this to its interval for the rest of the sign-in when told to slow down.
constexpr auto slowDownStep = 5s;

std::string couldNotCheck(const std::string& description) {
    return "Could not check with Vorlanti (" + description + "). Trying again in 5 minutes.";
}

bool isWebAddress(const Url& url) {
    std::optional<std::string> scheme = url.scheme();
    if (!scheme || !url.host() || url.host()->empty()) {
        return false;
    }
    std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return *scheme == "https" || *scheme == "http";
}

QCoro::Task<> forget(std::shared_ptr<Keychain> keychain) {
    co_await keychain->remove();
}

} // namespace

HelperApp::HelperApp(Desktop desktop, Identity identity)
    : desktop_(desktop), identity_(std::move(identity)), words_(Words::of(identity_.platform)),
      agent_(identity_.home, identity_.identifier) {
    std::optional<Url> service = Url::parse(identity_.serviceAddress);
    if (!service || !isWebAddress(*service)) {
        throw std::invalid_argument("the service address " + identity_.serviceAddress +
                                    " is not an http or https address");
    }
}

HelperApp::~HelperApp() {
    life_.cancel();
    signingIn_.cancel();
}

std::function<void()> HelperApp::whileAlive(std::function<void()> work) {
    return [alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
        if (alive.lock()) {
            work();
        }
    };
}

void HelperApp::changed() {
    diagnostics_.observe(standing_, checkProblem_, {loginNote_, keychainNote_, pushNote_});
    desktop_.statusItem.refresh();
}

// Start-up

Url HelperApp::address(const std::string& key) {
    const Url service = *Url::parse(identity_.serviceAddress);
    std::optional<std::string> text = desktop_.settings.text(key);
    if (!text) {
        return service;
    }
    if (std::optional<Url> url = Url::parse(*text); url && isWebAddress(*url)) {
        return *url;
    }
    // A typo must not send the user's account to another service without a word.
    const std::string sentence = Notes::unusableAddress(key, *text, service.absoluteString());
    settingsNote_ = settingsNote_ ? *settingsNote_ + " " + sentence : sentence;
    return service;
}

void HelperApp::launch() {
    desktop_.settings.registerDefaults(
        {{"server", identity_.serviceAddress}, {"website", identity_.serviceAddress}});
    server_ = desktop_.makers.server(address("server"));
    website_ = address("website");
    // One credential per service address.
    keychain_ = desktop_.keychains.keychain(server_->address().absoluteString(), identity_.identifier);

    std::weak_ptr<bool> alive = alive_;
    desktop_.statusItem.show([this, alive] { return alive.lock() ? menu() : StatusMenu(); },
                             [this, alive](const StatusMenu::Item& item) {
                                 if (alive.lock()) {
                                     choose(item);
                                 }
                             });
    desktop_.linkWindow.setAct([this, alive](const LinkScreen::Action& action) {
        if (alive.lock()) {
            act(action);
        }
    });

    if (&login() != &agent_) {
        try {
            agent_.handOver(login());
        } catch (...) {
            loginNote_ = Notes::loginNotMoved(words_, errorText(std::current_exception()));
        }
    }
    if (!desktop_.settings.flag("loginItemChosen")) {
        try {
            login().registerItem();
            desktop_.settings.setFlag("loginItemChosen", true);
        } catch (...) {
            loginNote_ =
                "Start at Login could not be turned on (" + errorText(std::current_exception()) + ").";
        }
    }

    if (desktop_.updater.start([this, alive](std::function<void()> installNow) {
            if (alive.lock()) {
                updateReady(std::move(installNow));
            }
        })) {
        updates_ = &desktop_.updater;
    }
    desktop_.notifications.requestAuthorization();
    desktop_.wake.observe(whileAlive([this] { woke(); }));
    timer_ = desktop_.clock.every(checkPeriod, whileAlive([this] { check(false); }));
    desktop_.push.registerForRemoteNotifications({
        .registered =
            [this, alive](std::vector<std::uint8_t> token) {
                if (alive.lock()) {
                    pushRegistered(std::move(token));
                }
            },
        .failed =
            [this, alive](std::string description) {
                if (alive.lock()) {
                    pushRegistrationFailed(description);
                }
            },
        .received = whileAlive([this] { pushReceived(); }),
    });

    // The read counts as the first step of a sign-in: a sign-in the user starts meanwhile wins over it.
    spawn(readCredential(signingIn_));
    changed();
}

QCoro::Task<> HelperApp::readCredential(CancelToken token) {
    std::shared_ptr<Keychain> keychain = keychain_;
    std::optional<std::string> credential = co_await keychain->read();
    token.check();
    if (credential) {
        signedIn(*credential);
    } else {
        signIn();
    }
}

void HelperApp::reopen() {
    showLink();
}

void HelperApp::woke() {
    check(false);
}

// Checks

void HelperApp::check(bool now) {
    if (!keeper_) {
        return;
    }
    if (checking_) {
        if (now) {
            checkAgain_ = true;
        }
        return;
    }
    // A clock set back counts as too soon as well.
    if (!now && lastStarted_ && desktop_.clock.now() - *lastStarted_ < routineSpacing) {
        return;
    }
    checking_ = true;
    lastStarted_ = desktop_.clock.now();
    diagnostics_.checkStarted(now);
    spawn(checkTask(keeper_));
}

QCoro::Task<> HelperApp::checkTask(std::shared_ptr<Keeper> keeper) {
    const CancelToken token = life_;
    try {
        co_await checkSteps(keeper, token);
    } catch (...) {
        // Whatever went wrong, the way out below must run, or no check would ever start again.
    }
    if (token.cancelled()) {
        co_return; // the application is gone
    }
    endCheck();
}

QCoro::Task<> HelperApp::checkSteps(std::shared_ptr<Keeper> keeper, CancelToken token) {
    const Server server = *server_;
    const std::string credential = keeper->credential();
    std::exception_ptr failure;

    const auto* account = std::get_if<Standing::SignedIn>(&standing_.value);
    if (account && !account->computer) {
        std::optional<ThisComputer> computer;
        try {
            auto read = [server, credential](std::stop_token stop) {
                return server.computer(credential, stop);
            };
            computer = co_await onPool(token, std::move(read));
        } catch (...) {
            failure = std::current_exception();
        }
        if (computer) {
            if (keeper == keeper_) {
                setStanding(Standing::signedIn(std::move(computer)));
            }
        } else {
            try {
                std::rethrow_exception(failure);
            } catch (const ServerError& error) {
                if (const auto* status = std::get_if<ServerError::Status>(&error.value())) {
                    if (keeper == keeper_) {
                        accountStatus_ = status->code;
                    }
                    failure = nullptr; // the check itself still runs
                } else if (const auto* out = std::get_if<ServerError::SignedOut>(&error.value())) {
                    signOut(keeper, out->refusal);
                } else {
                    checkProblem_ = couldNotCheck(error.errorDescription());
                }
            } catch (const Cancelled&) {
                throw;
            } catch (...) {
                checkProblem_ = couldNotCheck(errorText(std::current_exception()));
            }
            if (failure) {
                co_return;
            }
        }
    }

    std::optional<Outcome> outcome;
    try {
        auto work = [keeper](std::stop_token stop) { return keeper->check(stop); };
        outcome = co_await onPool(token, std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!outcome) {
        try {
            std::rethrow_exception(failure);
        } catch (const ServerError& error) {
            if (const auto* out = std::get_if<ServerError::SignedOut>(&error.value())) {
                signOut(keeper, out->refusal);
            } else {
                checkProblem_ = couldNotCheck(error.errorDescription());
            }
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            checkProblem_ = couldNotCheck(errorText(std::current_exception()));
        }
        co_return;
    }

    lastChecked_ = desktop_.clock.now();
    if (!pushTokenTaken_) {
        sendPushToken();
    }
    held_ = keeper->held();
    diagnostics_.checked(*outcome, held_);
    checkProblem_ = problemOf(*outcome);
    const std::vector<std::string> open = MusicPrograms::open(desktop_.runningApps.list());
    if (open.empty()) {
        notice_.reset();
    }
    if (std::optional<std::string> text = MusicPrograms::notice(outcome->changed, open)) {
        notify(*text);
    }
    if (std::optional<std::string> text =
            MusicPrograms::withdrawnNotice(outcome->withdrawn, outcome->changed, open, words_)) {
        notify(*text);
    }
}

void HelperApp::endCheck() {
    checking_ = false;
    if (installAfterCheck_) {
        std::function<void()> install = std::move(installAfterCheck_);
        installAfterCheck_ = nullptr;
        install();
    }
    if (checkAgain_) {
        checkAgain_ = false;
        check(true);
    }
    changed();
}

std::optional<std::string> HelperApp::problemOf(const Outcome& outcome) {
    std::string reasons;
    for (std::size_t i = 0; i < outcome.reasons.size(); ++i) {
        reasons += (i == 0 ? "" : "; ") + outcome.reasons[i];
    }
    if (!outcome.failed.empty()) {
        return "Could not install everything: " + reasons + ". Trying again in 5 minutes.";
    }
    if (!reasons.empty()) {
        return "Every plugin is installed, but " + reasons + ".";
    }
    return std::nullopt;
}

void HelperApp::signOut(const std::shared_ptr<Keeper>& keeper, const Refusal& refusal) {
    // The answer is about this Keeper's credential. Once that Keeper is gone (an earlier sign-out, or a new
    // sign-in since), the keychain may already hold a newer credential, which must not be deleted.
    if (!keeper || keeper != keeper_) {
        return;
    }
    spawn(forget(keychain_));
    keeper_.reset();
    setStanding(Standing::signedOut(refusal.message));
    changed();
}

// Sign-in

void HelperApp::signIn() {
    std::optional<std::string> hardwareId = desktop_.machine.hardwareId();
    if (!hardwareId) {
        setStanding(Standing::signedOut(Notes::noHardwareId(words_)));
        showLink();
        return;
    }
    signingIn_.cancel();
    signingIn_ = CancelToken();
    spawn(signInTask(std::move(*hardwareId), signingIn_));
}

std::chrono::seconds HelperApp::pollInterval(std::int64_t interval) {
    if (interval < 0) {
        return 5s;
    }
    if (interval > longestPollInterval.count()) {
        throw std::runtime_error("the server asked to wait " + std::to_string(interval) +
                                 " seconds between polls, longer than any sign-in lasts");
    }
    return std::chrono::seconds(interval);
}

QCoro::Task<> HelperApp::signInTask(std::string hardwareId, CancelToken token) {
    std::exception_ptr failure;
    try {
        const Server server = *server_;
        const std::string name = desktop_.machine.name().value_or(words_.fallbackName);
        auto start = [server, hardwareId, name](std::stop_token stop) {
            return server.startSignIn(hardwareId, name, stop);
        };
        const SignInCode code = co_await onPool(token, std::move(start));
        std::chrono::seconds interval = pollInterval(code.interval);

        setStanding(Standing::signingIn(code));
        showLink();
        desktop_.pages.open(code.verificationUriComplete);

        for (;;) {
            co_await sleepFor(desktop_.clock, token, interval);
            const Server polling = *server_;
            auto poll = [polling, code](std::stop_token stop) { return polling.poll(code, stop); };
            const SignInStep step = co_await onPool(token, std::move(poll));

            if (const auto* waiting = std::get_if<SignInStep::Waiting>(&step.value)) {
                setStanding(Standing::signingIn(code, waiting->refusal));
            } else if (std::holds_alternative<SignInStep::SlowDown>(step.value)) {
                interval = std::min<std::chrono::seconds>(interval + slowDownStep, longestPollInterval);
            } else if (const auto* refused = std::get_if<SignInStep::Refused>(&step.value)) {
                setStanding(Standing::signedOut(refused->refusal.message));
                co_return;
            } else if (std::holds_alternative<SignInStep::Expired>(step.value)) {
                setStanding(Standing::signedOut("The sign-in code ran out. Sign in again."));
                co_return;
            } else {
                const std::string credential = std::get<SignInStep::SignedIn>(step.value).credential;
                signedIn(credential);
                std::shared_ptr<Keychain> keychain = keychain_;
                const bool saved = co_await keychain->save(credential);
                token.check();
                if (saved) {
                    keychainNote_.reset();
                } else {
                    keychainNote_ = Notes::notKept(words_);
                }
                changed();
                co_return;
            }
        }
    } catch (const Cancelled&) {
        throw; // ends quietly
    } catch (...) {
        failure = std::current_exception();
    }
    if (token.cancelled()) {
        co_return;
    }
    setStanding(Standing::signedOut("Could not reach Vorlanti (" + errorText(failure) + "). Sign in again."));
    showLink();
}

void HelperApp::signedIn(const std::string& credential) {
    const Server server = *server_;
    keeper_ = desktop_.makers.keeper(server, desktop_.makers.installer(), credential);
    setStanding(Standing::signedIn());
    // The first check of a new Keeper is not held back by the one before.
    lastStarted_.reset();
    pushTokenTaken_ = false;
    sendPushToken();
    check(false);
    changed();
}

// The link window

void HelperApp::setStanding(Standing standing) {
    if (standing == standing_) {
        return;
    }
    standing_ = std::move(standing);
    if (desktop_.linkWindow.visible()) {
        desktop_.linkWindow.draw(LinkScreen(standing_, words_));
    }
    changed();
}

void HelperApp::showLink() {
    desktop_.linkWindow.draw(LinkScreen(standing_, words_));
    desktop_.linkWindow.show();
}

void HelperApp::act(const LinkScreen::Action& action) {
    if (const auto* open = std::get_if<LinkScreen::Action::Open>(&action.value)) {
        desktop_.pages.open(open->url);
    } else if (std::holds_alternative<LinkScreen::Action::SignIn>(action.value)) {
        signIn();
    } else {
        desktop_.linkWindow.close();
    }
}

// Notices

void HelperApp::notify(const std::string& text) {
    notice_ = text;
    desktop_.notifications.post(newUuid(), "Vorlanti", text);
    changed();
}

// Push

void HelperApp::pushRegistered(std::vector<std::uint8_t> token) {
    pushToken_ = std::move(token);
    pushTokenTaken_ = false;
    pushNote_.reset();
    sendPushToken();
    changed();
}

void HelperApp::pushRegistrationFailed(const std::string& description) {
    pushNote_ = Notes::pushRefused(words_, description);
    changed();
}

void HelperApp::pushReceived() {
    check(true);
}

void HelperApp::sendPushToken() {
    if (!pushToken_ || !keeper_) {
        return;
    }
    spawn(pushTask(*pushToken_, keeper_));
}

QCoro::Task<> HelperApp::pushTask(std::vector<std::uint8_t> token, std::shared_ptr<Keeper> keeper) {
    const CancelToken life = life_;
    const Server server = *server_;
    const std::string credential = keeper->credential();
    std::exception_ptr failure;
    try {
        auto send = [server, token, credential](std::stop_token stop) {
            server.sendPushToken(token, credential, stop);
        };
        co_await onPool(life, std::move(send));
    } catch (...) {
        failure = std::current_exception();
    }
    life.check();

    std::optional<std::string> description;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const ServerError& error) {
            if (const auto* out = std::get_if<ServerError::SignedOut>(&error.value())) {
                signOut(keeper, out->refusal);
                co_return;
            }
            description = error.errorDescription();
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            description = errorText(std::current_exception());
        }
    }
    // A delivery for a Keeper or a token that has since been replaced says nothing about the current ones.
    if (keeper != keeper_ || pushToken_ != token) {
        co_return;
    }
    if (description) {
        pushNote_ = Notes::pushTokenNotTaken(words_, *description);
    } else {
        pushTokenTaken_ = true;
        pushNote_.reset();
    }
    changed();
}

// Start at login

LoginItem& HelperApp::login() {
    if (!login_) {
        systemLogin_ = desktop_.loginPlace.systemItem();
        login_ = systemLogin_ ? systemLogin_.get() : static_cast<LoginItem*>(&agent_);
    }
    return *login_;
}

void HelperApp::toggleLogin() {
    try {
        LoginItem& item = login();
        if (item.enabled()) {
            item.unregisterItem();
        } else {
            item.registerItem();
        }
        loginNote_.reset();
    } catch (...) {
        const std::string description = errorText(std::current_exception());
        if (!desktop_.loginPlace.openLoginSettings()) {
            loginNote_ = "Start at Login could not be changed (" + description + ").";
        }
    }
    changed();
}

// Self-update

void HelperApp::updateReady(std::function<void()> installNow) {
    if (checking_) {
        installAfterCheck_ = std::move(installNow); // replaces one held back earlier
    } else {
        installNow();
    }
}

// The menu

StatusMenu HelperApp::menu() {
    return StatusMenu(StatusMenu::State{
        .standing = standing_,
        .accountStatus = accountStatus_,
        .lastChecked = lastChecked_,
        .held = static_cast<int>(std::clamp<std::int64_t>(held_, 0, std::numeric_limits<int>::max())),
        .notice = notice_,
        .checkProblem = checkProblem_,
        .loginNote = loginNote_,
        .keychainNote = keychainNote_,
        .pushNote = pushNote_,
        .settingsNote = settingsNote_,
        .website = website_,
        .updates = updates_ != nullptr,
        .loginEnabled = login().enabled(),
        .now = desktop_.clock.now(),
    });
}

void HelperApp::choose(const StatusMenu::Item& item) {
    if (!item.action) {
        return;
    }
    switch (*item.action) {
    case StatusMenu::Item::Action::signIn:
        signIn();
        break;
    case StatusMenu::Item::Action::open:
        if (item.url) {
            desktop_.pages.open(*item.url);
        }
        break;
    case StatusMenu::Item::Action::toggleLogin:
        toggleLogin();
        break;
    case StatusMenu::Item::Action::checkForUpdates:
        if (updates_) {
            updates_->checkForUpdates();
        }
        break;
    case StatusMenu::Item::Action::quit:
        QCoreApplication::quit();
        break;
    }
}

} // namespace vorlanti
