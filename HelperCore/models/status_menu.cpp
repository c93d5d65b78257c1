#include "models/status_menu.h"

#include "models/relative_phrase.h"

#include <type_traits>
#include <variant>

namespace vorlanti {

namespace {

using Item = StatusMenu::Item;
using Action = StatusMenu::Item::Action;

std::string accountLine(const std::optional<int>& accountStatus) {
    std::string answer;
    if (accountStatus)
        answer = " (the server answered " + std::to_string(*accountStatus) + ")";
    return "Account not read yet" + answer + "; trying again at the next check";
}

std::string checkLine(const StatusMenu::State& state) {
    if (!state.lastChecked)
        return "Not checked yet";
    return "Last checked " + relativePhrase(*state.lastChecked, state.now);
}

std::string holdingsLine(int held) {
    if (held == 1)
        return "Holds 1 plugin";
    return "Holds " + std::to_string(held) + " plugins";
}

std::string updateLine(const UpdateResult& result) {
    switch (result.kind) {
    case UpdateResult::Kind::upToDate:
        return "Vorlanti Helper is up to date.";
    case UpdateResult::Kind::updated:
        return "Vorlanti Helper was updated and starts again in a moment.";
    case UpdateResult::Kind::refused:
        return "Vorlanti Helper was not updated: the update was not allowed.";
    case UpdateResult::Kind::failed:
        break;
    }
    return "Vorlanti Helper could not be updated (" + result.reason + ").";
}

void addIfSet(std::vector<Item>& items, const std::optional<std::string>& text) {
    if (text)
        items.push_back(Item::info(*text));
}

} // namespace

StatusMenu::StatusMenu(const State& state) {
    std::visit(
        [&](const auto& is) {
            using Case = std::decay_t<decltype(is)>;
            if constexpr (std::is_same_v<Case, Standing::SignedOut>) {
                addIfSet(items, is.note);
                items.push_back(Item::command("Sign In…", Action::signIn));
            } else if constexpr (std::is_same_v<Case, Standing::SigningIn>) {
                items.push_back(Item::info("Your code: " + is.code.userCode));
                items.push_back(Item::info("Approve it on the website if it shows the same code."));
                items.push_back(Item::link("Open the Sign-In Page", is.code.verificationUriComplete));
                if (is.problem) {
                    items.push_back(Item::info(is.problem->message));
                    if (is.problem->link)
                        items.push_back(Item::link("Remove a Computer…", *is.problem->link));
                }
            } else {
                if (is.computer) {
                    addIfSet(items, is.computer->account);
                    items.push_back(Item::info("This computer: " + is.computer->name));
                } else {
                    // Once the details have arrived a past failure to read them no longer matters.
                    items.push_back(Item::info(accountLine(state.accountStatus)));
                }
                items.push_back(Item::info(checkLine(state)));
                items.push_back(Item::info(holdingsLine(state.held)));
                addIfSet(items, state.notice);
                addIfSet(items, state.checkProblem);
            }
        },
        state.standing.value);

    addIfSet(items, state.settingsNote);
    addIfSet(items, state.loginNote);
    addIfSet(items, state.keychainNote);
    addIfSet(items, state.pushNote);
    if (state.updates && state.updateResult)
        items.push_back(Item::info(updateLine(*state.updateResult)));
    items.push_back(Item::line());
    items.push_back(Item::link("Open Vorlanti", state.website));
    Item login = Item::command("Start at Login", Action::toggleLogin);
    login.on = state.loginEnabled;
    items.push_back(login);
    if (state.updating)
        items.push_back(Item::info("Check for Updates…"));
    else if (state.updates)
        items.push_back(Item::command("Check for Updates…", Action::checkForUpdates));
    items.push_back(Item::line());
    Item quit = Item::command("Quit Vorlanti Helper", Action::quit);
    quit.key = "q";
    items.push_back(quit);
}

} // namespace vorlanti
