// A container over a fresh temporary data folder, and a snapshot of that
// folder to show that a refused call wrote nothing.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/agent/container.h"
#include "pkg/utils/fs.h"

namespace tolvar::agent {

class AgentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("agent-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(root_);
    run_tools_ = std::make_shared<RunTools>();
    auto c = NewAgentContainer(root_ / "agents", run_tools_);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    container_ = *c;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path Dir(const std::string& id) const { return root_ / "agents" / id; }
  std::string Config(const std::string& id) const {
    return ReadFile(Dir(id) / "config.yaml").value_or("<missing>");
  }
  Agent MustCreate(const std::string& name, const std::string& description = "") {
    auto a = container_->CreateAgent(name, description);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a.value_or(Agent{});
  }

  // Every path below the data folder with its mode and, for files, its bytes.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      std::string key = std::filesystem::relative(e.path(), root_).string();
      auto perms = static_cast<unsigned>(e.symlink_status().permissions());
      out[key] = e.is_regular_file() ? fmt::format("{}:{}", perms, ReadFile(e.path()).value_or("?"))
                                     : fmt::format("{}/", perms);
    }
    return out;
  }

  std::filesystem::path root_;
  // Empty until a test fills it (the runner and the tools of agent runs).
  std::shared_ptr<RunTools> run_tools_;
  std::shared_ptr<AgentContainer> container_;
};

}  // namespace tolvar::agent
