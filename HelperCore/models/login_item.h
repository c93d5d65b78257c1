#pragma once

namespace vorlanti {

// A way of making the application start at login. The system alone records whether it does: `enabled` reports
// what the system records (an implementation may keep what it last read there, as long as it follows the
// system's changes).
class LoginItem {
public:
    virtual ~LoginItem() = default;

    // Whether the application now starts at login.
    virtual bool enabled() const = 0;
    // Makes the application start at login; throws what the system reported when it cannot.
    virtual void registerItem() = 0;
    // Stops the application starting at login; throws what the system reported when it cannot.
    virtual void unregisterItem() = 0;
};

} // namespace vorlanti
