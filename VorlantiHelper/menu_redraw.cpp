/*
 * Redraws the status item on each reported change and, while the menu is open, from one timer that
 * rearms itself after each redraw.
 */
#include "menu_redraw.h"

#include <utility>

namespace vorlanti {

MenuRedraw::MenuRedraw(StatusItem& statusItem, Clock& clock, std::function<StatusMenu::State()> state)
    : statusItem_(statusItem), clock_(clock), state_(std::move(state)) {}

void MenuRedraw::changed() {
    statusItem_.refresh();
    if (open_) {
        redrawLater();
    }
}

void MenuRedraw::opened(bool open) {
    open_ = open;
    if (!open) {
        redraw_.cancel();
        redrawAt_.reset();
        return;
    }
    // What comes into view must be true now, whenever it was last drawn.
    statusItem_.refresh();
    redrawLater();
}

void MenuRedraw::redrawLater() {
    const StatusMenu::State state = state_();
    const std::optional<Clock::Time> at = StatusMenu::nextChange(state);
    // Either the timer already runs for this moment or none is needed, so a change that moves
    // nothing rearms nothing.
    if (at == redrawAt_) {
        return;
    }
    redrawAt_ = at;
    redraw_.cancel();
    if (!at) {
        return;
    }
    redraw_ = clock_.after(std::chrono::ceil<std::chrono::milliseconds>(*at - state.now), [this] {
        // Cleared first, or redrawLater could take an unchanged moment for one already timed and
        // arm nothing.
        redrawAt_.reset();
        statusItem_.refresh();
        redrawLater();
    });
}

} // namespace vorlanti
