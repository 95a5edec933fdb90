/*
 * Composes the real back end on a temporary folder and checks it through the registry and the Help
 * menu. The fixture replaces the config provider, settings cache and keyring first, because
 * ComposeGuiApp works with whatever is installed at that moment. A recording emitter and desktop
 * stand in for the window, so the menu's effects can be read back.
 */
#include "cmd/gui/gui_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/gui/maker_links.h"
#include "pkg/config/config_provider.h"
#include "pkg/config/production_config.h"
#include "pkg/config/settings_cache.h"
#include "pkg/secrets/keyring.h"
#include "pkg/utils/ksuid.h"
#include "platform/desktop/fakes.h"
#include "tests/support/recording_emitter.h"

namespace tolvar::cmd {
namespace {

using ::testing::ElementsAre;

// Start-up also forwards bus events (such as the new project "default") from
// the bus's own thread, so only the menu's events are looked at.
std::vector<testing::RecordingEmitter::Record> MenuEvents(const testing::RecordingEmitter& events) {
  std::vector<testing::RecordingEmitter::Record> menu;
  for (auto& r : events.Records()) {
    // The prefix decides what is kept, and the events stay in the order in which they were
    // recorded.
    if (r.name.starts_with("menu:")) menu.push_back(std::move(r));
  }
  return menu;
}

// Composition reads and writes only a temporary folder and an in-memory keyring.
class GuiAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is new for every test, so nothing saved by one test is found by the next.
    base_ = std::filesystem::temp_directory_path() / ("tolvar-gui-" + NewKsuid());
    config::testing::SetConfigProvider(std::make_unique<config::ProductionConfig>(base_.string(), config::FolderCandidates{}));
    config::testing::ResetSettingsCache();
    secrets::SetDefaultKeyring(std::make_shared<secrets::MemoryKeyring>());
  }
  void TearDown() override {
    // With an error_code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  std::filesystem::path base_;
};

TEST_F(GuiAppTest, BindsTheVersion) {
  auto app = ComposeGuiApp();
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_THAT((*app)->registry.Names(), ::testing::Contains("cmd.App.GetVersion"));
  EXPECT_THAT((*app)->registry.Names(), ::testing::Contains("cmd.AgentsService.ListAgents"));
  // The empty array means a call without arguments.
  auto v = (*app)->registry.Call(Context::Background(), "cmd.App.GetVersion", Json::array());
  ASSERT_TRUE(v) << v.error().message();
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  // ElementsAre checks the order too, so the result must keep its keys as they were inserted;
  // sorted keys would begin with "arch".
  EXPECT_THAT(keys, ElementsAre("version", "buildDate", "os", "arch"));
  EXPECT_EQ((*v)["os"], "linux");
}

TEST_F(GuiAppTest, MenuActsOnlyOnceTheStartHookHasStoredTheContext) {
  // The shell outlives the app: the bus thread may still be delivering to it.
  testing::RecordingEmitter events;
  desktop::RecordingDesktop desk;
  desktop::ScriptedDialogs dialogs;
  desktop::Shell shell{&events, &dialogs, &desk};
  auto app = *ComposeGuiApp();
  auto menu = CreateAppMenu(app);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].label, "Help");
  std::vector<std::string> labels;
  for (const auto& item : menu[0].items) labels.push_back(item.label);
  EXPECT_THAT(labels, ElementsAre("About Tolvar", "", "Documentation", "Support"));

  // The first pass runs while the shell pointer is still null, so every action must return without
  // effect. The separator has no action at all, hence the check.
  for (const auto& item : menu[0].items) {
    if (item.action) item.action();
  }
  EXPECT_TRUE(events.Records().empty());
  EXPECT_TRUE(desk.OpenedURLs().empty());

  Startup(*app, shell);
  for (const auto& item : menu[0].items) {
    if (item.action) item.action();
  }
  auto menu_events = MenuEvents(events);
  // The second pass uses the same menu, built before Startup, which shows that the items look up
  // the shell when clicked and not when created.
  ASSERT_EQ(menu_events.size(), 1u);
  EXPECT_EQ(menu_events[0].name, "menu:show-about");
  EXPECT_TRUE(menu_events[0].value.is_null());
  // The two links must open in menu order, and nothing may be left over from the first pass.
  EXPECT_THAT(desk.OpenedURLs(), ElementsAre(kDocumentationURL, kSupportURL));
  // Stops the bus while the emitter it may deliver to still exists.
  ASSERT_TRUE(app->app->event_bus()->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace tolvar::cmd
