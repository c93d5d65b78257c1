#pragma once

#include "clock.h"
#include "desktop.h"
#include "models/status_menu.h"

#include <functional>
#include <optional>

namespace vorlanti {

// Keeps the status item's menu true: it is drawn again whenever the application's state changes, and while it
// is in view also when its words would go out of date (the relative time of the last check). Nothing is timed
// while it is out of view.
//
// It may touch: the status item (only to draw it again), the clock, and `state`, which tells it what the menu
// would show now.
class MenuRedraw {
public:
    MenuRedraw(StatusItem& statusItem, Clock& clock, std::function<StatusMenu::State()> state);
    MenuRedraw(const MenuRedraw&) = delete;
    MenuRedraw& operator=(const MenuRedraw&) = delete;

    // Something the menu shows may have changed.
    void changed();
    // The menu (or the window standing in for it) came into view, or left it.
    void opened(bool open);
    bool open() const { return open_; }

private:
    // Times the next redraw for when the menu's words would next go out of date.
    void redrawLater();

    StatusItem& statusItem_;
    Clock& clock_;
    std::function<StatusMenu::State()> state_;
    bool open_ = false;
    std::optional<Clock::Time> redrawAt_;
    Timer redraw_;
};

} // namespace vorlanti
