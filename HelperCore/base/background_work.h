#pragma once

#include <string>

namespace vorlanti {

// What the calling thread was given by runInBackground: each is false where the system refused it.
struct BackgroundPriority {
    // SCHED_IDLE: the thread runs only when no other thread of any priority wants the processor.
    bool idleScheduling = false;
    // Nice 19: set beside SCHED_IDLE, and all there is where that is refused.
    bool lowestNice = false;
    // The idle I/O class: where the disk's scheduler honours it, its requests wait for everyone else's.
    bool idleIo = false;

    // For the diagnostics: "SCHED_IDLE, idle I/O class" and the like.
    std::string describe() const;
};

// Lowers the calling thread, for good, to the lowest processor priority the system gives (SCHED_IDLE, else
// nice 19) and to the idle I/O class, so that install work never competes with a music program. Threads it
// starts afterwards inherit both. An unprivileged thread cannot take either back, so only threads that do
// nothing but such work may call it. Never throws.
BackgroundPriority runInBackground();

} // namespace vorlanti
