#pragma once

#include "base/cancelled.h"
#include "clock.h"
#include "desktop.h"
#include "makers.h"
#include "service/transport.h"

#include <QCoro/QCoroFuture>
#include <QPromise>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Fakes behind every seam of the application, each recording what it was asked.
namespace vorlanti::test {

inline const std::string serviceBase = "https://vorlanti.example/";

// A clock moved by hand: timers fire, in time order, only inside advance().
class ManualClock : public Clock {
public:
    Time now() const override { return now_; }
    Timer after(std::chrono::milliseconds delay, std::function<void()> fire) override {
        return add(delay, std::chrono::milliseconds::zero(), std::move(fire));
    }
    Timer every(std::chrono::milliseconds period, std::function<void()> fire) override {
        return add(period, period, std::move(fire));
    }

    // Moves time forward, firing every timer that falls due on the way at its own time.
    void advance(std::chrono::milliseconds by) {
        const Time end = now_ + by;
        for (;;) {
            std::erase_if(entries_, [](const Entry& entry) { return *entry.cancelled; });
            auto next =
                std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                    return a.due != b.due ? a.due < b.due : a.order < b.order;
                });
            if (next == entries_.end() || next->due > end) {
                break;
            }
            now_ = next->due;
            std::function<void()> fire = next->fire;
            if (next->period > std::chrono::milliseconds::zero()) {
                next->due += next->period;
            } else {
                entries_.erase(next);
            }
            fire();
        }
        now_ = end;
    }
    // Sets the wall clock without firing anything, as when the user sets it back.
    void setNow(Time time) { now_ = time; }

    // Timers not yet fired or cancelled.
    std::size_t pending() const {
        return std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !*e.cancelled; });
    }

private:
    struct Entry {
        Time due;
        std::chrono::milliseconds period;
        std::shared_ptr<bool> cancelled;
        std::function<void()> fire;
        int order;
    };
    Timer add(std::chrono::milliseconds delay, std::chrono::milliseconds period, std::function<void()> fire) {
        auto cancelled = std::make_shared<bool>(false);
        entries_.push_back({now_ + delay, period, cancelled, std::move(fire), ++order_});
        return Timer(cancelled);
    }

    Time now_ = Time(std::chrono::seconds(1'714'564'800)); // 2024-05-01 12:00 UTC
    std::vector<Entry> entries_;
    int order_ = 0;
};

// The service, by route ("GET api/helper/computer"): queued answers first, then the route's standing answer.
// A held route keeps its requests waiting until it is released or the request is stopped.
class FakeService : public Transport {
public:
    using Answer = std::function<Reply(const Request&)>;

    static std::string route(const Request& request) {
        std::string path = request.url.absoluteString();
        if (path.rfind(serviceBase, 0) == 0) {
            path = path.substr(serviceBase.size());
        }
        return request.method + " " + path;
    }

    void answer(const std::string& route, int status, std::string body = {}) {
        std::lock_guard lock(mutex_);
        queued_[route].push_back([=](const Request&) { return Reply{body, Response{status, {}}}; });
    }
    void fail(const std::string& route, std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        queued_[route].push_back([=](const Request&) -> Reply { std::rethrow_exception(error); });
    }
    void always(const std::string& route, int status, std::string body = {}) {
        std::lock_guard lock(mutex_);
        standing_[route] = [=](const Request&) { return Reply{body, Response{status, {}}}; };
    }
    // A standing answer worked out from each request.
    void always(const std::string& route, Answer answer) {
        std::lock_guard lock(mutex_);
        standing_[route] = std::move(answer);
    }
    // Requests on the route (those `which` picks, by default all) wait from now on. With `deaf`, a waiting
    // request does not hear a stop request, so its answer arrives after its caller has given up.
    void hold(const std::string& route, bool deaf = false, std::function<bool(const Request&)> which = {}) {
        std::lock_guard lock(mutex_);
        held_[route] = Held{deaf ? Hold::deaf : Hold::held, std::move(which)};
    }
    // Lets the route's waiting requests go on, and returns once they have.
    void release(const std::string& route) {
        std::unique_lock lock(mutex_);
        held_.erase(route);
        changed_.notify_all();
        changed_.wait(lock, [&] { return waitingAt_[route] == 0; });
    }
    // How many requests reached the route (including those still waiting).
    int count(const std::string& route) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
            return FakeService::route(r) == route;
        }));
    }
    std::vector<Request> requests(const std::string& route) const {
        std::lock_guard lock(mutex_);
        std::vector<Request> found;
        std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(found),
                     [&](const Request& r) { return FakeService::route(r) == route; });
        return found;
    }
    // How many requests wait at a held route now.
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

    Reply send(const Request& request, std::stop_token stop) override {
        const std::string key = route(request);
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        if (auto held = held_.find(key);
            held != held_.end() && (!held->second.which || held->second.which(request))) {
            ++waiting_;
            ++waitingAt_[key];
            const auto released = [&] { return !held_.count(key); };
            bool free = true;
            if (held->second.hold == Hold::deaf) {
                changed_.wait(lock, released);
            } else {
                // A waiter that was asked to stop never takes an answer, even when the release reached it
                // first: otherwise a cancelled request, woken late, would take the answer queued for the
                // request that replaced it.
                free = changed_.wait(lock, stop, released) && !stop.stop_requested();
            }
            --waiting_;
            --waitingAt_[key];
            changed_.notify_all();
            if (!free) {
                throw Cancelled();
            }
        }
        Answer answer;
        if (auto queue = queued_.find(key); queue != queued_.end() && !queue->second.empty()) {
            answer = std::move(queue->second.front());
            queue->second.pop_front();
        } else if (auto standing = standing_.find(key); standing != standing_.end()) {
            answer = standing->second;
        } else {
            throw TransportError(0, "the fake service has no answer for " + key);
        }
        lock.unlock();
        return answer(request);
    }

private:
    enum class Hold { held, deaf };
    struct Held {
        Hold hold;
        std::function<bool(const Request&)> which;
    };
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, std::deque<Answer>> queued_;
    std::map<std::string, Answer> standing_;
    std::map<std::string, Held> held_;
    std::vector<Request> requests_;
    std::map<std::string, int> waitingAt_;
    int waiting_ = 0;
};

class FakeStatusItem : public StatusItem {
public:
    void show(std::function<StatusMenu()> menu, std::function<void(const StatusMenu::Item&)> chosen,
              std::function<void(bool)> open) override {
        menu_ = std::move(menu);
        chosen_ = std::move(chosen);
        open_ = std::move(open);
        ++shows;
    }
    // The user opens the menu, or closes it.
    void setOpen(bool open) const { open_(open); }
    void refresh() override {
        ++refreshes;
        if (menu_) {
            drawn = titles();
        }
    }
    void attention() override { ++attentions; }

    // The menu as it would open now.
    StatusMenu open() const { return menu_(); }
    std::vector<std::string> titles() const {
        std::vector<std::string> titles;
        for (const StatusMenu::Item& item : open().items) {
            titles.push_back(item.separator ? "-" : item.title);
        }
        return titles;
    }
    // Chooses the item with this title, as the user would.
    void choose(const std::string& title) const {
        for (const StatusMenu::Item& item : open().items) {
            if (item.title == title) {
                chosen_(item);
                return;
            }
        }
        ADD_FAILURE() << "no menu item \"" << title << "\"";
    }

    int shows = 0;
    int refreshes = 0;
    int attentions = 0;
    // The titles as the last refresh drew them.
    std::vector<std::string> drawn;

private:
    std::function<StatusMenu()> menu_;
    std::function<void(const StatusMenu::Item&)> chosen_;
    std::function<void(bool)> open_;
};

class FakeLinkWindow : public LinkWindow {
public:
    void draw(const LinkScreen& screen) override { draws.push_back(screen); }
    void show() override {
        shown = true;
        ++shows;
    }
    void close() override { shown = false; }
    bool visible() const override { return shown; }
    void setAct(std::function<void(const LinkScreen::Action&)> act) override { act_ = std::move(act); }

    // Presses a button of the screen drawn last.
    void press(const std::string& title) const {
        for (const LinkScreen::Button& button : draws.back().buttons) {
            if (button.title == title) {
                act_(button.action);
                return;
            }
        }
        ADD_FAILURE() << "no button \"" << title << "\"";
    }

    std::vector<LinkScreen> draws;
    bool shown = false;
    int shows = 0;

private:
    std::function<void(const LinkScreen::Action&)> act_;
};

class FakeNotifications : public Notifications {
public:
    struct Posted {
        std::string identifier;
        std::string title;
        std::string body;
    };
    void requestAuthorization() override { asked = true; }
    void post(const std::string& identifier, const std::string& title, const std::string& body) override {
        posted.push_back({identifier, title, body});
    }
    std::vector<std::string> bodies() const {
        std::vector<std::string> bodies;
        for (const Posted& p : posted) {
            bodies.push_back(p.body);
        }
        return bodies;
    }

    bool asked = false;
    std::vector<Posted> posted;
};

class FakePages : public Pages {
public:
    void open(const Url& page) override { opened.push_back(page.absoluteString()); }
    std::vector<std::string> opened;
};

class FakeRunningApps : public RunningApps {
public:
    std::vector<RunningApp> list() override {
        ++lists;
        return apps;
    }
    std::vector<RunningApp> apps;
    int lists = 0;
};

class FakeNetwork : public Network {
public:
    bool metered() override { return isMetered; }
    bool isMetered = false;
};

class FakeMachine : public Machine {
public:
    std::optional<std::string> hardwareId() override { return id; }
    std::optional<std::string> name() override { return computerName; }
    std::optional<std::string> id = "HW-0001";
    std::optional<std::string> computerName = "Studio Laptop";
};

// One store for every address; each keychain reaches its own item.
class FakeKeychains : public Keychains {
public:
    std::shared_ptr<Keychain> keychain(const std::string& account, const std::string& service) override {
        made.push_back({account, service});
        return std::make_shared<Item>(*this, account);
    }

    // Reads answer only once released, as a keyring that takes its time (or asks the user to unlock it).
    void holdReads() { holding_ = true; }
    void releaseReads() {
        holding_ = false;
        for (const auto& read : heldReads_) {
            read->finish();
        }
        heldReads_.clear();
    }

    std::map<std::string, std::string> items; // account to credential
    bool refuseSaves = false;
    // The store is locked or absent: reads cannot tell whether it keeps a credential.
    bool unreadable = false;
    std::vector<std::string> calls; // "read", "save CREDENTIAL", "remove"
    std::vector<std::pair<std::string, std::string>> made;

private:
    class Item : public Keychain {
    public:
        Item(FakeKeychains& store, std::string account) : store_(store), account_(std::move(account)) {}
        QCoro::Task<KeychainRead> read() override {
            store_.calls.push_back("read");
            if (store_.holding_) {
                auto answer = std::make_shared<QPromise<void>>();
                answer->start();
                store_.heldReads_.push_back(answer);
                QFuture<void> answered = answer->future();
                co_await answered;
            }
            if (store_.unreadable) {
                co_return KeychainRead::cannotRead();
            }
            auto found = store_.items.find(account_);
            co_return found == store_.items.end() ? KeychainRead::none() : KeychainRead::found(found->second);
        }
        QCoro::Task<bool> save(std::string credential) override {
            store_.calls.push_back("save " + credential);
            store_.items.erase(account_);
            if (store_.refuseSaves) {
                co_return false;
            }
            store_.items[account_] = credential;
            co_return true;
        }
        QCoro::Task<> remove() override {
            store_.calls.push_back("remove");
            store_.items.erase(account_);
            co_return;
        }

    private:
        FakeKeychains& store_;
        std::string account_;
    };
    bool holding_ = false;
    std::vector<std::shared_ptr<QPromise<void>>> heldReads_;
};

class FakePush : public PushService {
public:
    void registerForRemoteNotifications(Events given) override {
        events = std::move(given);
        ++registrations;
    }
    Events events;
    int registrations = 0;
};

class FakeUpdater : public Updater {
public:
    bool start(Events given) override {
        events = std::move(given);
        ready = events.ready;
        return setUp;
    }
    bool offered() const override { return setUp && offers; }
    bool busy() const override { return running; }
    std::optional<UpdateResult> result() const override { return outcome; }
    void checkForUpdates() override {
        ++checks;
        running = true;
    }

    bool setUp = false;
    bool offers = true;
    bool running = false;
    std::optional<UpdateResult> outcome;
    Events events;
    std::function<void(std::function<void()>)> ready;
    int checks = 0;
};

class FakeWake : public Wake {
public:
    void observe(std::function<void()> given) override { woke = std::move(given); }
    std::function<void()> woke;
};

class FakeSettings : public Settings {
public:
    void registerDefaults(const std::map<std::string, std::string>& given) override { defaults = given; }
    std::optional<std::string> text(const std::string& key) const override {
        if (auto value = values.find(key); value != values.end()) {
            return value->second;
        }
        if (auto value = defaults.find(key); value != defaults.end()) {
            return value->second;
        }
        return std::nullopt;
    }
    bool flag(const std::string& key) const override { return flags.count(key) && flags.at(key); }
    void setFlag(const std::string& key, bool value) override { flags[key] = value; }

    std::map<std::string, std::string> defaults;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;
};

// A login item whose state the test owns; refusals throw with the given text.
struct LoginState {
    bool on = false;
    std::optional<std::string> refuse;
    int registrations = 0;
    int unregistrations = 0;
};

class FakeLoginItem : public LoginItem {
public:
    explicit FakeLoginItem(std::shared_ptr<LoginState> state) : state_(std::move(state)) {}
    bool enabled() const override { return state_->on; }
    void registerItem() override {
        ++state_->registrations;
        if (state_->refuse) {
            throw std::runtime_error(*state_->refuse);
        }
        state_->on = true;
    }
    void unregisterItem() override {
        ++state_->unregistrations;
        if (state_->refuse) {
            throw std::runtime_error(*state_->refuse);
        }
        state_->on = false;
    }

private:
    std::shared_ptr<LoginState> state_;
};

class FakeLoginPlace : public LoginPlace {
public:
    std::unique_ptr<LoginItem> systemItem() override {
        return system ? std::make_unique<FakeLoginItem>(state) : nullptr;
    }
    bool openLoginSettings() override {
        ++settingsOpened;
        return hasSettings;
    }

    // Whether the system offers its own login item (otherwise the launch agent is the way).
    bool system = true;
    bool hasSettings = false;
    int settingsOpened = 0;
    std::shared_ptr<LoginState> state = std::make_shared<LoginState>();
};

} // namespace vorlanti::test
