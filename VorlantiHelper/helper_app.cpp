#include "helper_app.h"

#include "call_failure.h"
#include "swap/error_text.h"
#include "models/music_programs.h"
#include "models/notes.h"
#include "base/uuid.h"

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

    desktop_.statusItem.show(whileAlive([this] { return menu(); }),
                             whileAlive([this](const StatusMenu::Item& item) { choose(item); }));
    desktop_.linkWindow.setAct(whileAlive([this](const LinkScreen::Action& action) { act(action); }));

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

    if (desktop_.updater.start(
            whileAlive([this](std::function<void()> installNow) { updateReady(std::move(installNow)); }))) {
        updates_ = &desktop_.updater;
    }
    desktop_.notifications.requestAuthorization();
    desktop_.wake.observe(whileAlive([this] { woke(); }));
    timer_ = desktop_.clock.every(checkPeriod, whileAlive([this] { check(false); }));
    desktop_.push.registerForRemoteNotifications({
        .registered =
            whileAlive([this](std::vector<std::uint8_t> token) { pushRegistered(std::move(token)); }),
        .failed = whileAlive([this](const std::string& description) { pushRegistrationFailed(description); }),
        .received = whileAlive([this] { pushReceived(); }),
    });

    // The read counts as the first step of a sign-in: a sign-in the user starts meanwhile wins over it.
    spawn(readCredential(signingIn_));
    changed();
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
        // Signed out because the keychain could not be read: it is asked again at each trigger instead.
        readKeychainAgain();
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
        } else if (const CallFailure failed = CallFailure::of(failure);
                   const auto* status = failed.status()) {
            // The details are read again at the next check; the check itself still runs.
            if (keeper == keeper_) {
                accountStatus_ = status->code;
            }
        } else {
            checkFailed(keeper, failed);
            co_return;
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
        checkFailed(keeper, CallFailure::of(failure));
        co_return;
    }

    lastChecked_ = desktop_.clock.now();
    if (!pushTokenTaken_) {
        sendPushToken();
    }
    held_ = keeper->held();
    diagnostics_.checked(*outcome, held_);
    setCheckProblem(problemOf(*outcome));
    // Listing the running programs costs more than the rest of a quiet check: it is only done when there is
    // a notice to clear or to word.
    const bool noticeWork = notice_ || !outcome->changed.empty() || !outcome->withdrawn.empty();
    std::vector<std::string> open;
    if (noticeWork) {
        RunningApps& running = desktop_.runningApps;
        auto list = [&running](std::stop_token) { return running.list(); };
        open = MusicPrograms::open(co_await onPool(token, std::move(list)));
    }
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
    // The Keeper names each such build once, so this is not repeated at every check.
    for (const std::string& name : outcome->unavailable) {
        notify(Notes::unavailable(words_, name));
    }
}

void HelperApp::checkFailed(const std::shared_ptr<Keeper>& keeper, const CallFailure& failed) {
    if (failed.cancelled()) {
        throw Cancelled();
    }
    if (const Refusal* refusal = failed.signedOut()) {
        signOut(keeper, *refusal);
    } else {
        setCheckProblem(couldNotCheck(failed.description));
    }
}

void HelperApp::setCheckProblem(std::optional<std::string> problem) {
    const bool news = problem && problem != checkProblem_;
    checkProblem_ = std::move(problem);
    if (news) {
        desktop_.statusItem.attention();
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
    desktop_.statusItem.attention();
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
        const CallFailure failed = CallFailure::of(failure);
        if (failed.cancelled()) {
            throw Cancelled();
        }
        if (const Refusal* refusal = failed.signedOut()) {
            signOut(keeper, *refusal);
            co_return;
        }
        description = failed.description;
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
