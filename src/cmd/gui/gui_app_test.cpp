#include "cmd/gui/gui_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/gui/maker_links.h"
#include "platform/desktop/fakes.h"

namespace tolvar::cmd {
namespace {

using ::testing::ElementsAre;

struct RecordingEvents : events::EventEmitter {
  void Emit(const std::string& name, const Json& value) override { got.push_back({name, value}); }
  std::vector<std::pair<std::string, Json>> got;
};

TEST(GuiAppTest, BindsTheVersion) {
  auto app = ComposeGuiApp();
  ASSERT_TRUE(app);
  EXPECT_THAT((*app)->registry.Names(), ElementsAre("cmd.App.GetVersion"));
  auto v = (*app)->registry.Call(Context::Background(), "cmd.App.GetVersion", Json::array());
  ASSERT_TRUE(v) << v.error().message();
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("version", "buildDate", "os", "arch"));
  EXPECT_EQ((*v)["os"], "linux");
}

TEST(GuiAppTest, MenuActsOnlyOnceTheStartHookHasStoredTheContext) {
  auto app = *ComposeGuiApp();
  auto menu = CreateAppMenu(app);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].label, "Help");
  std::vector<std::string> labels;
  for (const auto& item : menu[0].items) labels.push_back(item.label);
  EXPECT_THAT(labels, ElementsAre("About Tolvar", "", "Documentation", "Support"));

  RecordingEvents events;
  desktop::RecordingDesktop desk;
  desktop::ScriptedDialogs dialogs;
  desktop::Shell shell{&events, &dialogs, &desk};

  for (const auto& item : menu[0].items) {
    if (item.action) item.action();
  }
  EXPECT_TRUE(events.got.empty());
  EXPECT_TRUE(desk.OpenedURLs().empty());

  Startup(*app, shell);
  for (const auto& item : menu[0].items) {
    if (item.action) item.action();
  }
  ASSERT_EQ(events.got.size(), 1u);
  EXPECT_EQ(events.got[0].first, "menu:show-about");
  EXPECT_TRUE(events.got[0].second.is_null());
  EXPECT_THAT(desk.OpenedURLs(), ElementsAre(kDocumentationURL, kSupportURL));
}

}  // namespace
}  // namespace tolvar::cmd
