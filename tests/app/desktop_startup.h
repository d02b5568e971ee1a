#pragma once

#include "app/app_startup.h"
#include "app/desktop_fixture.h"

namespace kelvara::test {

/// The start-up of the program on the fixture's parts, with the fixture's account session.
DesktopStartup fixtureStartup(DesktopFixture& fixture);

/// Runs the start-up into `window` and returns the root view it shows.
RootView* startDesktopOn(DesktopFixture& fixture, QWidget* window);

} // namespace kelvara::test
