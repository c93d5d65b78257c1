#pragma once

#include "app/world.h"

#include <QCoreApplication>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <thread>

// What the tests of the application's parts share: running the event loop until a condition holds.
namespace vorlanti::test {

// Runs the event loop until no work is left on the thread pool and `until` holds, or fails after a while.
inline void pumpUntil(const std::function<bool()>& until = [] { return true; }) {
    qt();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int quiet = 0;
    while (quiet < 3) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (QThreadPool::globalInstance()->activeThreadCount() == 0 && until()) {
            ++quiet;
        } else {
            quiet = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the part did not settle";
            return;
        }
    }
}

// After a part was stopped: every task it started has ended.
inline void expectNoTasksLeft() {
    pumpUntil([] { return tasksInFlight() == 0; });
    EXPECT_EQ(tasksInFlight(), 0);
}

} // namespace vorlanti::test
