/*
 * Checks the bridge against a real bus, with a recording emitter standing in for the page. Events
 * go in through Publish, and the tests wait on the emitter's record count before they compare
 * names, envelopes and log lines. Shutting the bus down lets the last handlers finish before the
 * final checks.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "pkg/events/event_bus.h"
#include "pkg/events/frontend_bridge.h"
#include "tests/support/recording_emitter.h"

namespace tolvar::events {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using tolvar::testing::RecordingEmitter;

TEST(FrontendBridgeTest, ForwardsEveryEventUnderThePageName) {
  auto bus = NewEventBus();
  auto page = std::make_shared<RecordingEmitter>();
  // Capturing starts before the bridge exists because its constructor already logs a line that is
  // checked below.
  CaptureStderr();
  auto bridge = NewFrontendBridge(bus, page);

  // The 900 ms must be cut off, not rounded: the envelopes expect 1700000000.
  const auto stamped = std::chrono::system_clock::time_point(1700000000s + 900ms);
  struct Case {
    Event event;
    std::string page_name;
    Json envelope;
  };
  // The cases cover one dot, several dots and none, and data that is filled, an empty object or
  // null; an empty source is passed on as it is.
  const std::vector<Case> cases = {
      {{"project.created", "project.container", stamped, Json{{"project_id", "p1"}, {"name", "Demo"}}},
       "project:created",
       Json{{"name", "project.created"},
            {"source", "project.container"},
            {"timestamp", 1700000000},
            {"data", {{"project_id", "p1"}, {"name", "Demo"}}}}},
      {{"agent.mcp.enabled", "agent.container", stamped, Json::object()},
       "agent:mcp:enabled",
       Json{{"name", "agent.mcp.enabled"},
            {"source", "agent.container"},
            {"timestamp", 1700000000},
            {"data", Json::object()}}},
      {{"plain", "", stamped, nullptr},
       "plain",
       Json{{"name", "plain"}, {"source", ""}, {"timestamp", 1700000000}, {"data", nullptr}}},
  };
  for (const auto& c : cases) bus->Publish(c.event);
  ASSERT_TRUE(page->WaitForCount(cases.size()));
  auto records = page->Records();
  ASSERT_EQ(records.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(records[i].name, cases[i].page_name);
    // Key order is part of what the page receives.
    EXPECT_EQ(DumpJson(records[i].value), DumpJson(cases[i].envelope));
  }

  // Without a time of its own, an event carries the time it was published.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  bus->Publish(Event{.name = "project.created", .source = "project.container"});
  ASSERT_TRUE(page->WaitForCount(cases.size() + 1));
  auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto stamp = page->Records().back().value["timestamp"].get<std::int64_t>();
  // Both bounds are floored like the stamp itself. Without that, an event published at 10.7 s with
  // the stamp 10 would seem older than a lower bound of 10.5.
  EXPECT_GE(stamp, before.time_since_epoch().count());
  EXPECT_LE(stamp, after.time_since_epoch().count());

  bridge->Stop();  // waits for nothing, but the bus has delivered everything above
  // The handler logs after it emits, so a record can be visible before its log line is written.
  // Shutdown waits for the handlers and so for those lines.
  bus->Shutdown(Context::Background());
  std::string logged = GetCapturedStderr();
  EXPECT_NE(logged.find("[FrontendBridge] Started frontend event bridge"), std::string::npos);
  EXPECT_NE(logged.find("[FrontendBridge] Forwarded event agent.mcp.enabled to frontend as agent:mcp:enabled"),
            std::string::npos)
      << logged;
}

TEST(FrontendBridgeTest, StopEndsForwarding) {
  auto bus = NewEventBus();
  auto page = std::make_shared<RecordingEmitter>();
  auto other = std::make_shared<RecordingEmitter>();
  auto bridge = NewFrontendBridge(bus, page);
  // Subscribed after the bridge under test, and left running to show that the bus still delivers
  // once the first one is stopped.
  auto witness = NewFrontendBridge(bus, other);
  bus->Publish(Event{.name = "one"});
  ASSERT_TRUE(other->WaitForCount(1));

  CaptureStderr();
  bridge->Stop();
  bridge->Stop();
  std::string logged = GetCapturedStderr();
  // The first and the last match being the same rules out a second message; the check after it
  // rules out none at all.
  EXPECT_EQ(logged.find("[FrontendBridge] Stopped frontend event bridge"),
            logged.rfind("[FrontendBridge] Stopped frontend event bridge"));
  EXPECT_NE(logged.find("[FrontendBridge] Stopped frontend event bridge"), std::string::npos);

  bus->Publish(Event{.name = "two"});
  ASSERT_TRUE(other->WaitForCount(2));
  bus->Shutdown(Context::Background());
  // Read after Shutdown, so a forward of "two" that was merely late would be counted here.
  ASSERT_EQ(page->Records().size(), 1u);
  EXPECT_EQ(page->Records()[0].name, "one");
}

}  // namespace
}  // namespace tolvar::events
