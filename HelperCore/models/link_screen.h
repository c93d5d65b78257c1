#pragma once

#include "models/standing.h"
#include "models/words.h"
#include "wire/url.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlanti {

// What the link window shows for a standing, in the words of the desktop: every text and button is decided
// here, so the window only lays them out and reports which button was pressed.
struct LinkScreen {
    // What pressing a button asks of the application.
    struct Action {
        // Open a page in the default browser.
        struct Open {
            Url url;
            bool operator==(const Open&) const = default;
        };
        // Start a new sign-in.
        struct SignIn {
            bool operator==(const SignIn&) const = default;
        };
        // Close the window; it can be shown again later.
        struct Close {
            bool operator==(const Close&) const = default;
        };

        std::variant<Open, SignIn, Close> value;
        bool operator==(const Action&) const = default;
    };

    struct Button {
        std::string title;
        Action action;
        bool operator==(const Button&) const = default;
    };

    LinkScreen() = default;
    LinkScreen(const Standing& standing, const Words& words);

    // The bold first line.
    std::string heading;
    // Wrapped lines under the heading, in order.
    std::vector<std::string> lines;
    // The user code, shown large; absent when there is none.
    std::optional<std::string> code;
    // In order; the first is the default button (Return presses it).
    std::vector<Button> buttons;

    bool operator==(const LinkScreen&) const = default;
};

} // namespace vorlanti
