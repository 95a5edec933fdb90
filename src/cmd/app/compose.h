// NewApp: builds every long-lived object of the back end once, in a fixed
// order, and wires them to each other.
#pragma once

#include <memory>

#include "cmd/app/app.h"
#include "platform/bridge/registry.h"

namespace tolvar::cmd {

Result<std::shared_ptr<App>> NewApp(AppOptions options = {});

// Binds the page-facing operations of App and of the services it holds, in
// the window's order.
void BindServices(App& app, bridge::Registry& registry);

}  // namespace tolvar::cmd
