#include "helper_app.h"

#include "call_failure.h"
#include "models/notes.h"

#include <QCoreApplication>
#include <algorithm>
#include <cctype>
#include <limits>
#include <openssl/crypto.h>
#include <stdexcept>

namespace vorlanti {

namespace {

// Schemes are compared in lower case, so HTTPS passes too. An address without a host, or with an
// empty one, is refused whatever its scheme.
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

} // namespace

HelperApp::HelperApp(Desktop desktop, Identity identity)
    : desktop_(desktop), identity_(std::move(identity)), words_(Words::of(identity_.platform)),
      cycle_(*this,
             CheckCycle::Desktop{.statusItem = desktop.statusItem,
                                 .notifications = desktop.notifications,
                                 .runningApps = desktop.runningApps,
                                 .clock = desktop.clock,
                                 .network = desktop.network},
             words_, diagnostics_),
      signIn_(*this,
              SignIn::Desktop{.machine = desktop.machine, .pages = desktop.pages, .clock = desktop.clock},
              words_),
      push_(static_cast<CheckCycle::Host&>(*this), words_),
      login_(desktop.loginPlace, desktop.settings, words_,
             StartAtLogin::Identity{
                 .identifier = identity_.identifier, .home = identity_.home, .platform = identity_.platform}),
      redraw_(desktop.statusItem, desktop.clock, [this] {
          return StatusMenu::State{
              .standing = standing_, .lastChecked = cycle_.lastChecked(), .now = desktop_.clock.now()};
      }) {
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
    push_.stop();
    signIn_.stop();
    cycle_.stop();
}

void HelperApp::changed() {
    diagnostics_.observe(standing_, cycle_.problem(),
                         {login_.note(), signIn_.note(), push_.note(), cycle_.unsettled()});
    redraw_.changed();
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
    // Both addresses can be unusable in one launch; the second sentence is then added to the first
    // instead of replacing it.
    settingsNote_ = settingsNote_ ? *settingsNote_ + " " + sentence : sentence;
    return service;
}

void HelperApp::launch() {
    // Before anything else may touch the plug-in folders, and without the network.
    cycle_.settleAtStart(desktop_.makers.installer());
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
    signIn_.useKeychain(
        desktop_.keychains.keychain(server_->address().absoluteString(), identity_.identifier));

    desktop_.statusItem.show(whileAlive([this] { return menu(); }),
                             whileAlive([this](const StatusMenu::Item& item) { choose(item); }),
                             whileAlive([this](bool open) { redraw_.opened(open); }));
    desktop_.linkWindow.setAct(whileAlive([this](const LinkScreen::Action& action) { act(action); }));

    login_.launch();

    if (desktop_.updater.start({
            .ready =
                whileAlive([this](std::function<void()> installNow) { updateReady(std::move(installNow)); }),
            .changed = whileAlive([this] { changed(); }),
            .removed = whileAlive([this] { executableRemoved(); }),
        })) {
        updates_ = &desktop_.updater;
    }
    desktop_.notifications.requestAuthorization();
    desktop_.wake.observe(whileAlive([this] { woke(); }));
    cycle_.start();
    desktop_.push.registerForRemoteNotifications({
        .registered =
            whileAlive([this](std::vector<std::uint8_t> token) { push_.registered(std::move(token)); }),
        .failed = whileAlive([this](const std::string& description) { push_.refused(description); }),
        .received = whileAlive([this] { pushReceived(); }),
    });

    // The read counts as the first step of a sign-in: a sign-in the user starts meanwhile wins over it.
    signIn_.readAtLaunch();
    changed();
}

void HelperApp::reopen() {
    showLink();
}

void HelperApp::woke() {
    // A routine request: a wake 20 seconds after the last check started adds no check.
    cycle_.check(false);
}

// Checks

void HelperApp::signOut(const std::shared_ptr<Keeper>& keeper, const Refusal& refusal) {
    // The answer is about this Keeper's credential. Once that Keeper is gone (an earlier sign-out, or a new
    // sign-in since), the keychain may already hold a newer credential, which must not be deleted.
    if (!keeper || keeper != keeper_) {
        return;
    }
    signIn_.forget();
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
    // A hidden window is left as it is; showLink() draws it afresh before showing it.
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

// Sign-in

void HelperApp::signIn() {
    signIn_.start();
}

void HelperApp::signedIn(const std::string& credential) {
    const Server server = *server_;
    keeper_ = desktop_.makers.keeper(server, desktop_.makers.installer(), credential);
    setStanding(Standing::signedIn());
    // The first check of a new Keeper is not held back by the one before.
    cycle_.restart();
    push_.keeperChanged();
    cycle_.check(false);
    changed();
}

// Push

void HelperApp::pushReceived() {
    cycle_.check(true);
}

// Start at login

void HelperApp::toggleLogin() {
    login_.toggle();
    changed();
}

// Self-update

void HelperApp::executableRemoved() {
    removed_ = true;
    qCInfo(appLog) << "the helper's executable was removed: it ends";
    QCoreApplication::quit();
}

void HelperApp::updateReady(std::function<void()> installNow) {
    // An update started now could interrupt a plug-in being placed, so its action waits for the
    // running check to end.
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
        .loginNote = login_.note(),
        .keychainNote = signIn_.note(),
        .pushNote = push_.note(),
        .unsettledNote = cycle_.unsettled(),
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
        // Asked again here because the updater's state may have changed since the menu was drawn,
        // and checkForUpdates() must not be called while an update is under way.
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
