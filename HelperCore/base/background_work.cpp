#include "base/background_work.h"

#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/syscall.h>
#endif

namespace vorlanti {

#ifdef __linux__
namespace {

// From the kernel's ioprio interface, which glibc does not wrap.
constexpr int ioprioWhoProcess = 1; // with id 0: the calling thread
constexpr int ioprioClassIdle = 3;
constexpr int ioprioClassShift = 13;

} // namespace
#endif

std::string BackgroundPriority::describe() const {
    std::string text = idleScheduling ? "SCHED_IDLE" : lowestNice ? "nice 19" : "normal processor priority";
    text += idleIo ? ", idle I/O class" : ", normal I/O class";
    return text;
}

BackgroundPriority runInBackground() {
    BackgroundPriority got;
#ifdef __linux__
    // On Linux these act on the calling thread alone: a thread id, or 0 for the caller.
    const sched_param none{.sched_priority = 0};
    got.idleScheduling = ::sched_setscheduler(0, SCHED_IDLE, &none) == 0;
    // Nice still counts between SCHED_IDLE threads, and stands alone where idle scheduling is refused.
    got.lowestNice = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19) == 0;
    got.idleIo = ::syscall(SYS_ioprio_set, ioprioWhoProcess, 0, ioprioClassIdle << ioprioClassShift) == 0;
#else
    got.lowestNice = ::setpriority(PRIO_PROCESS, 0, 19) == 0;
#endif
    return got;
}

} // namespace vorlanti
