#include "platform/bridge/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "pkg/utils/wake_hold.h"
#include "platform/bridge/shim.h"
#include "platform/desktop/fakes.h"

namespace tolvar::bridge {
namespace {

using ::testing::ElementsAre;

// Collects what the bridge queues for the page, in order.
class Page {
 public:
  explicit Page(const Registry& registry)
      : bridge_(registry, desktop_, [this] {
          std::lock_guard lock(mu_);
          ++wakes_;
          cv_.notify_all();
        }) {}

  // Waits until n envelopes have been drained in total.
  std::vector<Json> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      if (std::string batch = bridge_.Drain(); !batch.empty()) {
        for (auto& env : Json::parse(batch)) got_.push_back(env);
      }
      lock.lock();
      if (got_.size() >= n) return got_;
      cv_.wait(lock, [&] { return wakes_ != seen_wakes_; });
      seen_wakes_ = wakes_;
    }
  }

  Bridge& bridge() { return bridge_; }
  desktop::RecordingDesktop& desktop() { return desktop_; }

 private:
  desktop::RecordingDesktop desktop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int wakes_ = 0;
  int seen_wakes_ = 0;
  std::vector<Json> got_;
  Bridge bridge_;
};

TEST(BridgeTest, RepliesWithResultOrErrorText) {
  Registry r;
  r.BindFunction("App", "Double", [](int v) { return v * 2; });
  r.BindFunction("App", "Fail", []() -> Status { return Fail("failed to load project: not found"); });
  Page page(r);
  page.bridge().HandleMessage(R"({"type":"call","id":"a1","method":"cmd.App.Double","args":[21]})");
  auto got = page.WaitFor(1);
  page.bridge().HandleMessage(R"({"type":"call","id":"a2","method":"cmd.App.Fail","args":[]})");
  page.bridge().HandleMessage(R"({"type":"call","id":"a3","method":"cmd.App.Double","args":["x"]})");
  page.bridge().HandleMessage(R"({"type":"call","id":"a4","args":[]})");
  page.bridge().HandleMessage(R"({"type":"bogus","id":"a5"})");
  page.bridge().HandleMessage(R"(not json)");
  got = page.WaitFor(5);
  std::map<std::string, Json> by_id;
  for (auto& env : got) {
    EXPECT_EQ(env["type"], "reply");
    by_id[env["id"]] = env;
  }
  EXPECT_EQ(by_id["a1"], Json::parse(R"({"type":"reply","id":"a1","result":42})"));
  EXPECT_EQ(by_id["a2"], Json::parse(R"({"type":"reply","id":"a2","error":"failed to load project: not found"})"));
  EXPECT_EQ(by_id["a3"]["error"], "cmd.App.Double: argument 1: expected an integer, got a string");
  EXPECT_EQ(by_id["a4"]["error"], "call without a method name");
  EXPECT_EQ(by_id["a5"]["error"], "unknown request type: bogus");
}

// Arguments nested past the cap get a clear error for their call; nothing
// walks them.
TEST(BridgeTest, DeeplyNestedArgumentsAreRefused) {
  Registry r;
  r.BindFunction("App", "Echo", [](Json v) { return v; });
  Page page(r);
  for (int depth : {513, 5000, 100000}) {
    page.bridge().HandleMessage(R"({"type":"call","id":"d)" + std::to_string(depth) +
                                R"(","method":"cmd.App.Echo","args":[)" + std::string(depth, '[') +
                                std::string(depth, ']') + "]}");
  }
  page.bridge().HandleMessage(R"({"type":"call","id":"ok","method":"cmd.App.Echo","args":[)" +
                              std::string(500, '[') + std::string(500, ']') + "]}");
  auto got = page.WaitFor(4);
  std::map<std::string, Json> by_id;
  for (auto& env : got) by_id[env["id"]] = env;
  for (const char* id : {"d513", "d5000", "d100000"}) {
    EXPECT_EQ(by_id[id]["error"], "JSON nested deeper than 512 levels") << id;
  }
  EXPECT_TRUE(by_id["ok"].contains("result"));
}

// Past the cap of calls in flight a call is refused at once; when one ends,
// the next is taken again.
TEST(BridgeTest, CallsInFlightAreCapped) {
  Registry r;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  r.BindFunction("App", "Hold", [&]() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    return 1;
  });
  Page page(r);
  for (int i = 0; i <= kMaxCallsInFlight; ++i) {
    page.bridge().HandleMessage(R"({"type":"call","id":)" + std::to_string(i) + R"(,"method":"cmd.App.Hold","args":[]})");
  }
  auto got = page.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], kMaxCallsInFlight);
  EXPECT_EQ(got[0]["error"], "too many calls in flight (256); try again when some have finished");
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  got = page.WaitFor(1 + kMaxCallsInFlight);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i]["result"], 1);
}

TEST(BridgeTest, EventsEmittedDuringACallReachThePageBeforeItsReply) {
  Registry r;
  Bridge* bridge = nullptr;
  r.BindFunction("Conv", "Turn", [&](std::string id) {
    bridge->Emit(id + "stream", Json{{"type", "chunk"}});
    bridge->Emit(id + "stream", Json{{"type", "end"}});
    return std::string("done");
  });
  Page page(r);
  bridge = &page.bridge();
  page.bridge().HandleMessage(R"({"type":"call","id":7,"method":"cmd.Conv.Turn","args":["c1"]})");
  auto got = page.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], Json::parse(R"({"type":"event","name":"c1stream","value":{"type":"chunk"}})"));
  EXPECT_EQ(got[1]["value"]["type"], "end");
  EXPECT_EQ(got[2], Json::parse(R"({"type":"reply","id":7,"result":"done"})"));
}

// Envelopes queued while the carrier is busy go over in one hand-over, in
// the order they were emitted, and only the first of them wakes it; the
// next one after a drain wakes it again.
TEST(BridgeTest, QueuedEnvelopesGoInOneHandOverWithOneWake) {
  Registry r;
  desktop::RecordingDesktop desktop;
  std::atomic<int> wakes = 0;
  Bridge bridge(r, desktop, [&] { ++wakes; });
  EXPECT_EQ(bridge.Drain(), "");

  bridge.Emit("c1stream", Json{{"type", "start"}});
  bridge.EmitWritten("c1stream", [](std::string& out) { out += R"({"type":"chunk","content":"a \"b\""})"; });
  bridge.Emit("rate_limit_events", Json{{"event", "retrying"}});
  std::jthread([&] {
    for (int i = 0; i < 100; ++i) {
      bridge.EmitWritten("c1stream", [i](std::string& out) { out += "{\"n\":" + std::to_string(i) + "}"; });
    }
  }).join();
  bridge.EmitWritten("odd \"name\"", [](std::string&) {});
  EXPECT_EQ(wakes.load(), 1);

  Json batch = Json::parse(bridge.Drain());
  ASSERT_EQ(batch.size(), 104u);
  EXPECT_EQ(batch[0], Json::parse(R"({"type":"event","name":"c1stream","value":{"type":"start"}})"));
  EXPECT_EQ(batch[1], Json::parse(R"({"type":"event","name":"c1stream","value":{"type":"chunk","content":"a \"b\""}})"));
  EXPECT_EQ(batch[2]["name"], "rate_limit_events");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(batch[3 + i]["value"]["n"], i);
  EXPECT_EQ(batch[103], Json::parse(R"({"type":"event","name":"odd \"name\"","value":null})"));
  EXPECT_EQ(bridge.Drain(), "");

  bridge.Emit("c1stream", Json{{"type", "end"}});
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(bridge.Drain(), R"([{"type":"event","name":"c1stream","value":{"type":"end"}}])");
}

// A value given as parts is the same envelope, byte for byte, as the value
// written whole: first in its batch (which it wakes) or later in it, empty
// (null), and larger than all the room the batch has; also when written
// under a wake hold, with one wake for the batch.
TEST(BridgeTest, AJoinedValueIsTheEnvelopeOfItsPartsWritten) {
  const std::string huge(5 << 20, 'h');
  const std::vector<std::vector<std::string_view>> cases = {
      {R"({"type":"chunk","content":)", R"("a \"b\"")", "}"},
      {R"({"n":1})"},
      {"", ""},
      {},
      {"\"", huge, "\""},
  };
  Registry r;
  desktop::RecordingDesktop desktop;
  std::atomic<int> wakes = 0;
  Bridge bridge(r, desktop, [&] { ++wakes; });
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const auto& parts = cases[c];
    const int woken = wakes;
    for (int i = 0; i < 3; ++i) {
      bridge.EmitWritten("c1stream", [&](std::string& out) {
        for (std::string_view p : parts) out += p;
      });
    }
    const std::string written = bridge.Drain();
    for (int i = 0; i < 3; ++i) bridge.EmitJoined("c1stream", parts);
    EXPECT_EQ(wakes, woken + 2);
    EXPECT_EQ(bridge.Drain(), written);
    // The same under a wake hold, which keeps the envelopes until it ends.
    {
      WakeHold hold;
      for (int i = 0; i < 3; ++i) bridge.EmitJoined("c1stream", parts);
    }
    EXPECT_EQ(wakes, woken + 3);
    EXPECT_EQ(bridge.Drain(), written);
  }
  bridge.EmitJoined("c1stream", cases[3]);
  EXPECT_EQ(bridge.Drain(), R"([{"type":"event","name":"c1stream","value":null}])");
}

// A batch that grows far past what the carrier usually takes at once, with
// one envelope larger than all the others together, arrives whole and in
// order; an envelope whose writer throws leaves no trace wherever in the

// Records for names that differ in one byte, wherever it lies and at every
// length a conversation's stream name may have, each carry their own name,
// written in turn with and without a wake hold.
TEST(BridgeTest, EachRecordCarriesItsOwnNameWhenNamesDifferInOneByte) {
  Registry r;
  desktop::RecordingDesktop desktop;
  Bridge bridge(r, desktop, [] {});
  const std::string_view parts[] = {R"({"type":"chunk"})"};
  for (std::size_t size : {1, 8, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100}) {
    for (std::size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", differing at " << at);
      std::string a(size, 'a');
      std::string b = a;
      b[at] = 'b';
      for (const bool held : {false, true}) {
        {
          std::optional<WakeHold> hold;
          if (held) hold.emplace();
          for (std::string* name : {&a, &b, &b, &a}) bridge.EmitJoined(*name, parts);
        }
        std::vector<std::string> names;
        for (const Json& env : Json::parse(bridge.Drain())) names.push_back(env["name"].get<std::string>());
        EXPECT_THAT(names, ElementsAre(a, b, b, a));
      }
    }
  }
}
// batch it falls, and a batch written after a drain is as whole.
TEST(BridgeTest, ALargeBatchArrivesWholeAndAThrowingWriterLeavesNoTrace) {
  Registry r;
  desktop::RecordingDesktop desktop;
  std::atomic<int> wakes = 0;
  Bridge bridge(r, desktop, [&] { ++wakes; });
  const std::string huge(3 << 20, 'h');
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_THROW(bridge.EmitWritten("c1stream", [](std::string& out) {
      out += "{\"n\":";
      throw std::runtime_error("no room");
    }), std::runtime_error);
    for (int i = 0; i < 4000; ++i) {
      if (i == 1500) bridge.Emit("c1stream", Json{{"huge", huge}});
      const std::string text(static_cast<std::size_t>(700 + i % 900), 'a' + static_cast<char>(i % 26));
      bridge.EmitWritten("c1stream", [&](std::string& out) { out += DumpJson(Json{{"n", i}, {"t", text}}); });
      EXPECT_THROW(bridge.EmitWritten("c1stream", [&](std::string& out) {
        out += "{\"broken\":\"" + text;
        throw std::runtime_error("no room");
      }), std::runtime_error);
    }
    const std::string text = bridge.Drain();
    Json batch = Json::parse(text);
    ASSERT_EQ(batch.size(), 4001u);
    for (int i = 0, at = 0; i < 4000; ++i, ++at) {
      if (i == 1500) {
        EXPECT_EQ(batch[at++]["value"]["huge"].get_ref<const std::string&>().size(), huge.size());
      }
      ASSERT_EQ(batch[at]["value"]["n"], i);
      EXPECT_EQ(batch[at]["value"]["t"].get_ref<const std::string&>().size(), static_cast<std::size_t>(700 + i % 900));
    }
    EXPECT_EQ(wakes.load(), round + 1);
    EXPECT_EQ(bridge.Drain(), "");
  }
}

// Under a wake hold of the emitting thread the wake of a batch comes once,
// when the outermost hold ends, and after it the next batch wakes at once.
// A hold on one thread does not hold back another thread's wake.
TEST(BridgeTest, AWakeHoldGivesItsWakeWhenItEnds) {
  Registry r;
  desktop::RecordingDesktop desktop;
  std::atomic<int> wakes = 0;
  Bridge bridge(r, desktop, [&] { ++wakes; });
  {
    WakeHold hold;
    bridge.Emit("c1stream", Json{{"n", 0}});
    {
      WakeHold inner;
      bridge.Emit("c1stream", Json{{"n", 1}});
    }
    EXPECT_EQ(wakes.load(), 0);
    // The carrier, woken by something else, drains meanwhile: the next
    // record starts a new batch, still held.
    EXPECT_EQ(Json::parse(bridge.Drain()).size(), 2u);
    bridge.EmitWritten("c1stream", [](std::string& out) { out += R"({"n":2})"; });
    std::jthread([&] { bridge.Emit("rate_limit_events", nullptr); }).join();
    EXPECT_EQ(wakes.load(), 0);
  }
  EXPECT_EQ(wakes.load(), 2);  // one for each batch that started under it
  Json batch = Json::parse(bridge.Drain());
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]["value"]["n"], 2);
  EXPECT_EQ(batch[1]["name"], "rate_limit_events");

  bridge.Emit("c1stream", Json{{"type", "end"}});
  EXPECT_EQ(wakes.load(), 3);

  // Another thread's hold leaves this thread's wake alone.
  EXPECT_FALSE(bridge.Drain().empty());
  std::latch held(1), emitted(1);
  std::jthread other([&] {
    WakeHold hold;
    held.count_down();
    emitted.wait();
  });
  held.wait();
  bridge.Emit("c1stream", nullptr);
  EXPECT_EQ(wakes.load(), 4);
  emitted.count_down();
}

// A long run of records under one hold does not pile up until the hold
// ends: once its batch is large the carrier is woken, once, and the batch
// it drains holds every record so far, in order. The hold's end wakes only
// for a batch that started after that.
TEST(BridgeTest, AHeldWakeIsGivenEarlyOnceTheBatchIsLarge) {
  Registry r;
  desktop::RecordingDesktop desktop;
  std::atomic<int> wakes = 0;
  Bridge bridge(r, desktop, [&] { ++wakes; });
  const std::string text(1000, 'x');
  int n = 0;
  {
    WakeHold hold;
    auto emit = [&] { bridge.EmitWritten("c1stream", [&](std::string& out) { out += DumpJson(Json{{"n", n++}, {"t", text}}); }); };
    // Well before the carrier's kept room (a few megabytes) is exceeded.
    while (wakes.load() == 0 && n < 2000) emit();
    ASSERT_EQ(wakes.load(), 1) << "no early wake after " << n << " records";
    EXPECT_GT(n, 1);
    for (int i = 0; i < 1500; ++i) emit();
    EXPECT_EQ(wakes.load(), 1);  // one wake per hand-over
    Json batch = Json::parse(bridge.Drain());
    ASSERT_EQ(batch.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(batch[i]["value"]["n"], i);
    emit();
    EXPECT_EQ(wakes.load(), 1);
  }
  EXPECT_EQ(wakes.load(), 2);
  Json batch = Json::parse(bridge.Drain());
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["value"]["n"], n - 1);
  bridge.Emit("c1stream", nullptr);
  EXPECT_EQ(wakes.load(), 3);
}

// A bridge that goes while a hold of another thread still keeps its wake
// waits for that wake rather than leaving it to a freed bridge.
TEST(BridgeTest, DestructionWaitsForAHeldWake) {
  Registry r;
  desktop::RecordingDesktop desktop;
  std::atomic<int> wakes = 0;
  auto bridge = std::make_unique<Bridge>(r, desktop, [&] { ++wakes; });
  std::latch emitted(1);
  std::mutex mu;
  std::condition_variable cv;
  bool destroyed = false;
  bool destroyed_while_held = false;
  std::jthread holder([&] {
    WakeHold hold;
    bridge->Emit("c1stream", nullptr);
    emitted.count_down();
    // Gives a destructor that does not wait the time to return.
    std::unique_lock lock(mu);
    destroyed_while_held = cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return destroyed; });
  });
  emitted.wait();
  bridge.reset();
  {
    std::lock_guard lock(mu);
    destroyed = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_FALSE(destroyed_while_held);
  EXPECT_EQ(wakes.load(), 1);
}

// A carrier that drains into the same string each time gets each batch
// whole, whatever that string held before, and its old text never joins a
// later batch.
TEST(BridgeTest, DrainingIntoTheSameStringGivesEachBatchWhole) {
  Registry r;
  desktop::RecordingDesktop desktop;
  Bridge bridge(r, desktop, [] {});
  std::string batch = "left over from the page's last script";
  bridge.Drain(batch);
  EXPECT_EQ(batch, "");
  for (int round = 0; round < 3; ++round) {
    batch = "old text";
    for (int i = 0; i <= round; ++i) bridge.Emit("c1stream", Json{{"n", i}});
    bridge.Drain(batch);
    Json got = Json::parse(batch);
    ASSERT_EQ(got.size(), static_cast<size_t>(round + 1)) << batch;
    for (int i = 0; i <= round; ++i) EXPECT_EQ(got[i]["value"]["n"], i);
  }
  bridge.Drain(batch);
  EXPECT_EQ(batch, "");
  // A string grown far past a batch's usual size is not kept for the next.
  std::string big(8 << 20, 'x');
  bridge.Drain(big);
  EXPECT_EQ(big, "");
  bridge.Emit("c1stream", nullptr);
  EXPECT_EQ(bridge.Drain(), R"([{"type":"event","name":"c1stream","value":null}])");

  // The window's script, drained straight into its buffer, is the script
  // of the batch; across blocks too, and nothing when nothing is queued.
  std::string script = "the last script";
  DrainDeliveryScript(bridge, script);
  EXPECT_EQ(script, "");
  for (int n : {1, 3000}) {
    std::string text(40, 'y');
    for (int i = 0; i < n; ++i) bridge.Emit("c1stream", Json{{"n", i}, {"t", text}});
    std::string want_batch;
    {
      Bridge twin(r, desktop, [] {});
      for (int i = 0; i < n; ++i) twin.Emit("c1stream", Json{{"n", i}, {"t", text}});
      want_batch = twin.Drain();
    }
    DrainDeliveryScript(bridge, script);
    EXPECT_EQ(script, DeliveryScript(want_batch));
  }
}

// Batches are written inside the frame of the carrier's last drain. A
// carrier that changes its frame, a first envelope that fails to write, or
// a batch past the room kept must still give each batch whole in the frame
// asked for now, never with the old frame or a failed envelope's bytes.
TEST(BridgeTest, EachBatchComesInTheFrameItIsDrainedIn) {
  Registry r;
  desktop::RecordingDesktop desktop;
  Bridge bridge(r, desktop, [] {});
  struct Step {
    bool script;      // drained as the window's script, else as the bare array
    int envelopes;    // queued before the drain
    bool throw_first;  // the batch's first envelope fails to write
    std::size_t text;  // bytes of text in each envelope
  };
  const Step steps[] = {
      {true, 2, false, 10},    {true, 3, false, 10},    {false, 2, false, 10},   {true, 1, true, 10},
      {true, 0, true, 10},     {false, 0, true, 10},    {false, 4, false, 10},   {true, 2, false, 10},
      {true, 900, false, 7000}, {true, 3, false, 10},   {false, 700, false, 9000}, {true, 5, true, 10},
  };
  std::string carrier = "the page's last script";
  int k = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(k++);
    if (step.throw_first) {
      EXPECT_THROW(bridge.EmitWritten("c1stream", [](std::string& out) {
        out += "{\"broken\":";
        throw std::runtime_error("no room");
      }), std::runtime_error);
    }
    std::string want = "[";
    for (int i = 0; i < step.envelopes; ++i) {
      const Json value = {{"n", i}, {"t", std::string(step.text, static_cast<char>('a' + i % 26))}};
      bridge.Emit("c1stream", value);
      if (i > 0) want += ',';
      want += R"({"type":"event","name":"c1stream","value":)" + DumpJson(value) + "}";
    }
    want += ']';
    if (step.envelopes == 0) want.clear();
    if (step.script) {
      DrainDeliveryScript(bridge, carrier);
      EXPECT_EQ(carrier, want.empty() ? "" : DeliveryScript(want));
    } else {
      bridge.Drain(carrier);
      EXPECT_EQ(carrier, want);
    }
  }
}

TEST(BridgeTest, CallsRunConcurrentlyAndAnswerInAnyOrder) {
  Registry r;
  std::latch second_done(1);
  r.BindFunction("T", "Slow", [&] { second_done.wait(); return std::string("slow"); });
  r.BindFunction("T", "Fast", [&] { return std::string("fast"); });
  Page page(r);
  page.bridge().HandleMessage(R"({"type":"call","id":1,"method":"cmd.T.Slow","args":[]})");
  page.bridge().HandleMessage(R"({"type":"call","id":2,"method":"cmd.T.Fast","args":[]})");
  auto got = page.WaitFor(1);  // the first call is still blocked
  EXPECT_EQ(got[0]["id"], 2);
  second_done.count_down();
  got = page.WaitFor(2);
  EXPECT_EQ(got[1]["id"], 1);
  EXPECT_EQ(got[1]["result"], "slow");
}

TEST(BridgeTest, OpensOnlyWebAndMailAddressesAndReadsTheClipboard) {
  Registry r;
  Page page(r);
  for (const char* url : {"https://example.org/docs/", "javascript:alert(1)", "file:///etc/passwd",
                          "mailto:someone@example.org", "http://example.org/a b"}) {
    page.bridge().HandleMessage(DumpJson(Json{{"type", "openURL"}, {"url", url}}));
  }
  page.bridge().HandleMessage(R"({"type":"openURL","url":7})");
  EXPECT_THAT(page.desktop().OpenedURLs(), ElementsAre("https://example.org/docs/", "mailto:someone@example.org"));

  page.desktop().SetClipboard("sk-pasted");
  page.bridge().HandleMessage(R"({"type":"clipboard","id":"c"})");
  EXPECT_EQ(page.WaitFor(1)[0], Json::parse(R"({"type":"reply","id":"c","result":"sk-pasted"})"));
}

TEST(BridgeTest, NothingReachesThePageAfterClose) {
  Registry r;
  std::latch release(1);
  r.BindFunction("T", "Wait", [&](const Context& ctx) -> Status {
    release.wait();
    return ctx.Err();
  });
  Page page(r);
  page.bridge().Emit("before", nullptr);
  EXPECT_EQ(page.WaitFor(1).size(), 1u);
  page.bridge().HandleMessage(R"({"type":"call","id":1,"method":"cmd.T.Wait","args":[]})");
  page.bridge().Close();
  page.bridge().Emit("after", nullptr);
  release.count_down();
  EXPECT_TRUE(page.bridge().Drain().empty());
}

TEST(BridgeTest, DestructionWaitsForAWakeUnderWay) {
  Registry r;
  desktop::RecordingDesktop desktop;
  std::mutex mu;
  std::condition_variable cv;
  bool destroyed = false;
  bool destroyed_during_wake = false;
  std::latch waking(1);
  auto bridge = std::make_unique<Bridge>(r, desktop, [&] {
    waking.count_down();
    // Gives a destructor that does not wait the time to return.
    std::unique_lock lock(mu);
    destroyed_during_wake = cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return destroyed; });
  });
  std::jthread emitter([&] { bridge->Emit("from elsewhere", nullptr); });
  waking.wait();
  bridge.reset();
  {
    std::lock_guard lock(mu);
    destroyed = true;
  }
  cv.notify_all();
  emitter.join();
  EXPECT_FALSE(destroyed_during_wake);
}

TEST(OpenableURLTest, AcceptsOnlyHttpHttpsAndMailto) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.org", true},  {"HTTP://example.org/x?y=1", true}, {"mailto:a@b.c", true},
      {"https:", false},              {"https:/x", false},                {"mailto:", false},
      {"ftp://example.org", false},   {"javascript:alert(1)", false},     {"file:///tmp", false},
      {"example.org", false},         {"https://a\nb", false},            {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::IsOpenableURL(c.url), c.ok) << c.url;
}

TEST(ShimTest, ListsTheBoundNamesAndPicksTheCarrier) {
  auto webkit = BridgeScript({"cmd.App.GetVersion"}, Carrier::kWebKit);
  EXPECT_NE(webkit.find(R"(["cmd.App.GetVersion"])"), std::string::npos);
  EXPECT_NE(webkit.find("messageHandlers.tolvar"), std::string::npos);
  EXPECT_EQ(webkit.find("WebSocket("), std::string::npos);
  auto ws = BridgeScript({}, Carrier::kWebSocket);
  EXPECT_NE(ws.find("/__tolvar/ws?token="), std::string::npos);
  EXPECT_EQ(DeliveryScript(R"([{"a":1},2])"), R"(window.__tolvarReceive && window.__tolvarReceive([{"a":1},2]);)");
}

}  // namespace
}  // namespace tolvar::bridge
