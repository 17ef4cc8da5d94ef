#pragma once

// ServiceInstaller puts the tunnel service bundled with this application
// into the system, replacing an installed copy. On Linux it runs the
// bundle's installer as root through pkexec, whose polkit prompt is the
// administrator's approval. Main thread only.

#include "Shared/Result.h"

#include <functional>

namespace tavro::app {

class ServiceInstaller {
public:
    using Completion = std::function<void(Result<Done>)>;

    virtual ~ServiceInstaller() = default;

    // check says whether this copy of the application can install its
    // service at all; a failure's reason is shown to the user as it is.
    virtual Result<Done> check() const = 0;

    // install starts one privileged install. `approving` is told when the
    // system begins asking for approval; `done` runs once, later, on the
    // main thread, never inside the call. A failure's reason is readable
    // and holds no secret. No second install starts while one runs: that
    // call fails at once (still later, through `done`).
    virtual void install(std::function<void()> approving, Completion done) = 0;
};

} // namespace tavro::app
