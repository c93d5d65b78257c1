#include "helper_app.h"

#include "call_failure.h"
#include "install/error_text.h"
#include "models/macos/launch_agent.h"
#include "models/notes.h"

#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <limits>
#include <openssl/crypto.h>
#include <stdexcept>

namespace vorlanti {

namespace {

bool isWebAddress(const Url& url) {
    std::optional<std::string> scheme = url.scheme();
    if (!scheme || !url.host() || url.host()->empty()) {
        return false;
    }
    std::transform(scheme->begin(), scheme->end(), scheme->begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return *scheme == "https" || *scheme == "http";
}

// The settings key that lets large downloads go on a metered connection when it is "false".
constexpr const char* deferOnMeteredKey = "deferOnMetered";

std::vector<std::pair<std::string, std::uint64_t>>
waitingLines(const std::vector<Outcome::Deferred>& waiting) {
    std::vector<std::pair<std::string, std::uint64_t>> lines;
    for (const Outcome::Deferred& plugin : waiting) {
        lines.emplace_back(plugin.name, plugin.bytes);
    }
    return lines;
}

QCoro::Task<> forget(std::shared_ptr<Keychain> keychain) {
    co_await keychain->remove();
}

} // namespace

HelperApp::HelperApp(Desktop desktop, Identity identity)
    : desktop_(desktop), identity_(std::move(identity)), words_(Words::of(identity_.platform)),
      cycle_(*this,
             CheckCycle::Desktop{.statusItem = desktop.statusItem,
                                 .notifications = desktop.notifications,
                                 .runningApps = desktop.runningApps,
                                 .clock = desktop.clock,
                                 .network = desktop.network},
             words_, diagnostics_) {
    // OpenSSL sets itself up on first use and registers its clean-up to run at exit. Done here, on the
    // interface thread before any pool thread exists, that clean-up runs after the pool's threads have ended;
    // done first on a pool thread, it would run before them and lose those threads' error queues.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::optional<Url> service = Url::parse(identity_.serviceAddress);
    if (!service || !isWebAddress(*service)) {
        throw std::invalid_argument("the service address " + identity_.serviceAddress +
                                    " is not an http or https address");
    }
}

HelperApp::~HelperApp() {
    quitting();
}

void HelperApp::quitting() {
    life_.cancel();
    signingIn_.cancel();
    cycle_.stop();
}

void HelperApp::changed() {
    diagnostics_.observe(standing_, cycle_.problem(), {loginNote_, keychainNote_, pushNote_});
    desktop_.statusItem.refresh();
    if (open_) {
        redrawLater();
    }
}

void HelperApp::opened(bool open) {
    open_ = open;
    if (!open) {
        redraw_.cancel();
        redrawAt_.reset();
        return;
    }
    // What comes into view must be true now, whenever it was last drawn.
    desktop_.statusItem.refresh();
    redrawLater();
}

void HelperApp::redrawLater() {
    const StatusMenu::State state{
        .standing = standing_, .lastChecked = cycle_.lastChecked(), .now = desktop_.clock.now()};
    const std::optional<Clock::Time> at = StatusMenu::nextChange(state);
    if (at == redrawAt_) {
        return;
    }
    redrawAt_ = at;
    redraw_.cancel();
    if (!at) {
        return;
    }
    redraw_ = desktop_.clock.after(std::chrono::ceil<std::chrono::milliseconds>(*at - state.now), [this] {
        redrawAt_.reset();
        desktop_.statusItem.refresh();
        redrawLater();
    });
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
    if (std::optional<std::string> rate = desktop_.settings.text(GentleInstalls::rateKey)) {
        if (std::optional<std::uint64_t> bytes = GentleInstalls::rateOf(*rate)) {
            cycle_.gentle().setRate(*bytes);
        } else {
            qCWarning(appLog) << "the setting" << GentleInstalls::rateKey
                              << "is not a whole number of MiB per second:" << rate->c_str();
        }
    }
    // Large downloads wait for an unmetered connection unless this says "false".
    cycle_.setDeferOnMetered(desktop_.settings.text(deferOnMeteredKey) != "false");
    // One credential per service address.
    keychain_ = desktop_.keychains.keychain(server_->address().absoluteString(), identity_.identifier);

    desktop_.statusItem.show(whileAlive([this] { return menu(); }),
                             whileAlive([this](const StatusMenu::Item& item) { choose(item); }),
                             whileAlive([this](bool open) { opened(open); }));
    desktop_.linkWindow.setAct(whileAlive([this](const LinkScreen::Action& action) { act(action); }));

    // A launch agent left from a macOS before 13 hands start at login over to the system's login item. No
    // other desktop ever had one, so nothing is looked for there.
    if (identity_.platform == Platform::macOS) {
        LoginItem& item = login();
        if (systemLogin_) {
            try {
                LaunchAgent(identity_.home, identity_.identifier).handOver(item);
            } catch (...) {
                loginNote_ = Notes::loginNotMoved(words_, errorText(std::current_exception()));
            }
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

    if (desktop_.updater.start({
            .ready =
                whileAlive([this](std::function<void()> installNow) { updateReady(std::move(installNow)); }),
            .changed = whileAlive([this] { changed(); }),
        })) {
        updates_ = &desktop_.updater;
    }
    desktop_.notifications.requestAuthorization();
    desktop_.wake.observe(whileAlive([this] { woke(); }));
    cycle_.start();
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
    cycle_.check(false);
}

// Checks

void HelperApp::reached() {
    if (!pushTokenTaken_) {
        sendPushToken();
    }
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
    cycle_.check(true);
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
        login_ = desktop_.loginPlace.systemItem();
        systemLogin_ = login_ != nullptr;
        if (!login_) {
            login_ = std::make_unique<LaunchAgent>(identity_.home, identity_.identifier);
        }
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
    if (cycle_.running()) {
        cycle_.afterRunning(std::move(installNow)); // replaces one held back earlier
    } else {
        installNow();
    }
}

// The menu

StatusMenu HelperApp::menu() {
    return StatusMenu(StatusMenu::State{
        .standing = standing_,
        .accountStatus = cycle_.accountStatus(),
        .lastChecked = cycle_.lastChecked(),
        .held = static_cast<int>(std::clamp<std::int64_t>(cycle_.held(), 0, std::numeric_limits<int>::max())),
        .notice = cycle_.notice(),
        .checkProblem = cycle_.problem(),
        .loginNote = loginNote_,
        .keychainNote = keychainNote_,
        .pushNote = pushNote_,
        .settingsNote = settingsNote_,
        .website = website_,
        .updates = updates_ && updates_->offered(),
        .updating = updates_ && updates_->busy(),
        .updateResult = updates_ ? updates_->result() : std::nullopt,
        .loginEnabled = login().enabled(),
        .now = desktop_.clock.now(),
        .installing = cycle_.installing(),
        .waiting = waitingLines(cycle_.waiting()),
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
        if (updates_ && updates_->offered() && !updates_->busy()) {
            updates_->checkForUpdates();
        }
        break;
    case StatusMenu::Item::Action::quit:
        QCoreApplication::quit();
        break;
    }
}

} // namespace vorlanti
