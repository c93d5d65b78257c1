/*
 * Turns a standing into the finished content of the link window: heading, lines, an optional code
 * and buttons, all plain values that can be compared. The constructor does the whole job by
 * visiting the standing's variant, so one of its three branches fills the fields. What a branch
 * leaves alone keeps its default, which is how the code stays absent outside a pending sign-in.
 */
#include "models/link_screen.h"

#include <type_traits>

namespace vorlanti {

LinkScreen::LinkScreen(const Standing& standing, const Words& words) {
    const std::string linkHeading = "Link this " + words.computer + " to Vorlanti";
    const std::string approveLine = "Your browser has opened a Vorlanti page. Approve this " +
                                    words.computer + " there if the page shows this code:";
    std::visit(
        [&](const auto& is) {
            using Case = std::decay_t<decltype(is)>;
            if constexpr (std::is_same_v<Case, Standing::SignedOut>) {
                heading = linkHeading;
                // An empty note is still a note: the user was told something, even if it says nothing.
                if (is.note) {
                    lines = {*is.note};
                    buttons = {{"Sign In Again", {Action::SignIn{}}}};
                } else {
                    lines = {"This " + words.computer + " is not linked to your Vorlanti account yet."};
                    buttons = {{"Sign In", {Action::SignIn{}}}};
                }
            } else if constexpr (std::is_same_v<Case, Standing::SigningIn>) {
                heading = linkHeading;
                if (is.problem)
                    lines.push_back(is.problem->message);
                // Follows the problem's message, so the user reads what went wrong before the
                // instruction, whose closing colon announces the code.
                lines.push_back(approveLine);
                code = is.code.userCode;
                // The way out of a problem comes first, so that Return takes the user there.
                if (is.problem && is.problem->link)
                    buttons.push_back({"Remove a Computer…", {Action::Open{*is.problem->link}}});
                // Added with or without a problem, so a pending sign-in has at least one button.
                // Without a problem link it is also the first, and therefore the default.
                buttons.push_back({"Open the Page Again", {Action::Open{is.code.verificationUriComplete}}});
            } else {
                // What remains is SignedIn. A further alternative in the variant would land here
                // too unless it gets a branch of its own.
                heading = "This " + words.computer + " is linked to your Vorlanti account.";
                lines = {
                    "Your plugins arrive in your plugin folders by themselves. Vorlanti Helper keeps working "
                    "from its icon in " +
                    words.iconPlace + "."};
                buttons = {{"Done", {Action::Close{}}}};
            }
        },
        standing.value);
}

} // namespace vorlanti
