#include "app/desktop_startup.h"

#include "app/kelvara_application.h"
#include "kit/run_sync.h"

namespace kelvara::test {

DesktopStartup fixtureStartup(DesktopFixture& fixture) {
    return {.updates = &fixture.updates,
            .logger = &fixture.logger,
            .application = KelvaraApplication::instance(),
            .createAccount = [&fixture](LoggerService&) -> AuthSessionService& { return *fixture.account; },
            .shellServices = fixture.shellServices()};
}

RootView* startDesktopOn(DesktopFixture& fixture, QWidget* window) {
    return runSync(startDesktop(fixtureStartup(fixture), window));
}

} // namespace kelvara::test
