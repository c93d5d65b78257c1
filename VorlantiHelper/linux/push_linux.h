#pragma once

#include "desktop.h"

namespace vorlanti {

// There is no push service on Linux: the registration never answers, so nothing is known of push and no
// note speaks of it. Plug-ins arrive with the 5-minute checks.
class NoPushService : public PushService {
public:
    void registerForRemoteNotifications(Events) override {}
};

} // namespace vorlanti
