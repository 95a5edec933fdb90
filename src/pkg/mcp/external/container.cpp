/*
 * Keeps the table of external tool servers by id, starts, stops and restarts them, and routes tool
 * calls to them. A start goes through StartServerIn, which connects without the table lock and
 * then stores the connector if nothing has overtaken it. Changed definitions are queued by
 * ApplyDefinition and worked off by one background thread in ApplyLoop. mutex_ guards the table
 * and its side maps, start_mu_ the context that ends running starts, and apply_mu_ the queue; none
 * of the three is held while another is taken. A lock per server, taken before them, keeps
 * ApplyOne and RestartServer from overlapping on one server.
 */
#include "pkg/mcp/external/container.h"

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/config/config_provider.h"
#include "pkg/config/json_string.h"
#include "pkg/logger/logger.h"
#include "pkg/mcp/config/store.h"
#include "pkg/mcp/external/health_monitor.h"
#include "pkg/mcp/external/listing.h"
#include "pkg/mcp/external/start_failure.h"
#include "pkg/secrets/secrets.h"

namespace tolvar::mcp::external {
namespace {

// Carries the message twice, as the error and as a failure result in its payload, the same form
// the connector returns for a failed call.
Result<tool_call::ToolResult> Failure(const std::string& call_id, const std::string& message) {
  return Fail(Error(message).WithPayload(FailureResult(call_id, message)));
}

constexpr std::size_t kStderrLinesShown = 5;

// Where the server's standard error goes (as the connector names it), and
// how long that file is now, so a failed start can quote what it added.
std::pair<std::string, std::uintmax_t> LogFileMark(const std::string& id) {
  auto dir = tolvar::config::GetMCPLogsDirectoryPath();
  if (!dir) return {};
  std::string path = (*dir / (id + ".log")).string();
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A file that does not exist yet counts as length 0, so everything in it belongs to this start.
  // If it already holds 1200 bytes, the mark is 1200 and older output can be told from new.
  return {path, ec ? 0 : size};
}

}  // namespace

ServerContainer::ServerContainer(ContainerTimings timings) : timings_(timings) {
  // Made here and not in Start, so that StartServer also works on a container that was never
  // started as a whole.
  std::tie(start_ctx_, cancel_starts_) = WithCancel(Context::Background());
}

// The worker thread uses `this`, so CloseApplies joins it before any member goes away.
ServerContainer::~ServerContainer() {
  CloseApplies();
  if (cancel_starts_) cancel_starts_();
  if (health_monitor_) health_monitor_->Stop();
}

void ServerContainer::SetHealthMonitor(std::shared_ptr<HealthMonitor> monitor) {
  std::unique_lock lock(mutex_);
  health_monitor_ = std::move(monitor);
}

void ServerContainer::SetOnChange(std::function<void(const std::string&)> on_change) {
  std::unique_lock lock(mutex_);
  on_change_ = std::move(on_change);
}

// Calls the callback from a copy, without the lock, so the callback may ask the container for its
// state. For the same reason no caller may hold mutex_ here.
void ServerContainer::Changed(const std::string& server_id) {
  std::function<void(const std::string&)> notify;
  {
    std::shared_lock lock(mutex_);
    notify = on_change_;
  }
  if (notify) notify(server_id);
}

Context ServerContainer::StartContext() {
  std::lock_guard lock(start_mu_);
  return start_ctx_;
}

// Starts every configured server and waits for them all. One failure does not undo the others:
// with 4 servers and 1 that fails, 3 keep running, the health monitor is started, and the result
// is the error "failed to start 1 out of 4 servers".
Status ServerContainer::Start() {
  TLOG("ServerContainer.Start: Beginning MCP server initialization");
  {
    std::lock_guard lock(apply_mu_);
    // Stop closes the queue of definition changes; starting again opens it.
    apply_closed_ = false;
  }
  auto configs = config::LoadMCPServersConfig();
  if (!configs) {
    TLOG("ServerContainer.Start ERROR: Failed to list MCP servers: {}", configs.error());
    return Fail(configs.error());
  }
  const auto& servers = configs->servers;
  TLOG("ServerContainer.Start: Found {} MCP servers to process", servers.size());
  TLOG("ServerContainer.Start: Server details:\n{}", tolvar::config::ToJSONString(ToJson(*configs)["mcpServers"]));
  // One task per server: a server that hangs costs its own time-out only.
  std::vector<std::pair<std::string, std::future<Status>>> starts;
  for (const auto& [id, c] : servers) {
    TLOG("ServerContainer.Start: Processing server '{}' (type: {}, command: {})", id, c.type, c.command);
    // launch::async forces a thread for each server. With the default policy a start could be
    // deferred until its get() below, and the servers would then wait for one another.
    starts.emplace_back(id, std::async(std::launch::async, [this, id = id] { return StartServer(id); }));
  }
  int started = 0;
  int failed = 0;
  for (auto& [id, f] : starts) {
    Status st = f.get();
    if (!st) {
      TLOG("ServerContainer.Start ERROR: Failed to start MCP server '{}': {}", id, st.error());
      ++failed;
    } else {
      TLOG("ServerContainer.Start: Successfully started server '{}'", id);
      ++started;
    }
  }
  TLOG("ServerContainer.Start SUMMARY: Total: {}, Started: {}, Failed: {}", servers.size(), started, failed);
  std::shared_ptr<HealthMonitor> monitor;
  {
    std::shared_lock lock(mutex_);
    monitor = health_monitor_;
  }
  if (monitor) {
    TLOG("ServerContainer.Start: Starting health monitor");
    monitor->Start();
  }
  if (failed > 0) return Fail(fmt::format("failed to start {} out of {} servers", failed, servers.size()));
  return Ok();
}

Status ServerContainer::StartServer(const std::string& server_id) {
  // The background context does not end by itself, so a start from here is cut short by a stop of
  // the container alone.
  return StartServerIn(server_id, Context::Background());
}

// Reads the definition, connects without mutex_, and then decides under the lock whether to keep
// the connector. Both checks of the table are needed: the first saves a needless process, the
// second settles the case where two tasks started the same server. Ending `scope` cuts the start
// short.
Status ServerContainer::StartServerIn(const std::string& server_id, const Context& scope) {
  TLOG("[DEBUG] StartServer called for: {}", server_id);
  // Taken before the definition is read. ApplyOne compares it with the time of a change, so it
  // must not be later than the read, or a change in between could be taken for one already
  // applied.
  const auto began = std::chrono::steady_clock::now();
  auto config = config::GetMCPServer(server_id);
  if (!config) return Fail(Wrap(config.error(), "failed to get server config"));
  {
    std::shared_lock lock(mutex_);
    auto it = servers_.find(server_id);
    // A server that is running counts as success even if its definition has changed, so ApplyOne
    // and RestartServer stop it first.
    if (it != servers_.end() && it->second->IsConnected()) {
      TLOG("[DEBUG] Server {} already running, releasing lock", server_id);
      return Ok();
    }
  }
  TLOG("[DEBUG] Released Lock after check, server {} not running", server_id);
  auto connector = ServerConnector::New(server_id, *config, timings_.max_retries, timings_.retry_delay);
  TLOG("[DEBUG] Connecting to server {} (mutex not held)", server_id);
  // Ends with a stop of the container or with the caller's scope.
  auto [ctx, cancel] = WithCancel(StartContext());
  ScopedOnCancel on_scope(scope, cancel);
  // Must come before Connect, which lets the server write to the file; a later mark would miss the
  // first lines of its error output.
  const auto [log_path, log_mark] = LogFileMark(server_id);
  {
    std::unique_lock lock(mutex_);
    // A count and not a flag, because two starts of one server may overlap. With two under way it
    // goes 2, 1, 0, and the entry is erased at 0, so IsServerStarting stays true until the last
    // one ends.
    ++starting_[server_id];
  }
  Changed(server_id);
  Status connected = connector->Connect(ctx);
  std::optional<std::string> failure;
  // A start ended by a stop or by its caller's scope says nothing about the server, so no reason
  // is recorded for it.
  if (!connected && !ctx.Done()) {
    // The transport is closed by now, so its standard error is all written.
    failure = StartFailureReason(connected.error(), config->command,
                                 LastLinesFrom(log_path, log_mark, kStderrLinesShown));
  }
  {
    std::unique_lock lock(mutex_);
    if (--starting_[server_id] <= 0) starting_.erase(server_id);
    if (failure) failures_[server_id] = *failure;
  }
  if (!connected) {
    Changed(server_id);
    return Fail(Wrap(connected.error(), fmt::format("failed to connect to server {}", server_id)));
  }
  TLOG("[DEBUG] Connection successful, acquiring lock to store connector for {}", server_id);
  std::shared_ptr<ServerConnector> extra;
  {
    std::unique_lock lock(mutex_);
    // Checked under the same lock as the store. Stop cancels first and lists the table afterwards,
    // so a start it cancels either sees that here or was stored early enough for StopAllServers to
    // find it.
    if (ctx.Done()) {
      // Stopped meanwhile: this server must not outlive the stop.
      extra = connector;
    } else if (auto it = servers_.find(server_id); it != servers_.end() && it->second->IsConnected()) {
      TLOG("[DEBUG] Server {} was added by another task meanwhile, closing this connector", server_id);
      extra = connector;
    } else {
      // May replace an entry that is no longer connected; a connected one was kept by the branch
      // above.
      servers_[server_id] = connector;
      started_at_[server_id] = began;
      failures_.erase(server_id);
      TLOG("Started MCP server: {}", server_id);
    }
    TLOG("[DEBUG] Releasing Lock after storing connector for {}", server_id);
  }
  // Done after the lock is released, since closing may have to wait for the process.
  if (extra) (void)extra->Disconnect();
  Changed(server_id);
  // A connector that merely lost to another task's is no failure: the server is running, so that
  // case returns Ok.
  if (extra && ctx.Done()) return Fail(fmt::format("failed to connect to server {}: stopped", server_id));
  return Ok();
}

// Takes the entry out of the table before closing it. Of two stops at once, one therefore does the
// work and the other gets "not found", and the server is out of the table even when Disconnect
// reports an error.
Status ServerContainer::StopServer(const std::string& server_id) {
  TLOG("[SHUTDOWN] StopServer called for: {}", server_id);
  std::shared_ptr<ServerConnector> connector;
  {
    std::unique_lock lock(mutex_);
    auto it = servers_.find(server_id);
    if (it == servers_.end()) {
      TLOG("[SHUTDOWN] Server {} not found", server_id);
      return Fail(fmt::format("server {} not found", server_id));
    }
    // Moved out before the erase, so the connector outlives the lock and is not destroyed, and
    // thereby disconnected, while other callers wait for mutex_.
    connector = std::move(it->second);
    servers_.erase(it);
    failures_.erase(server_id);
  }
  // The close waits for the process (up to its grace and a kill) without the
  // lock, so tool calls and listings of other servers go on meanwhile.
  TLOG("[SHUTDOWN] Calling Disconnect for server {}", server_id);
  if (auto st = connector->Disconnect(); !st) {
    TLOG("[SHUTDOWN] Disconnect failed for server {}: {}", server_id, st.error());
    return Fail(Wrap(st.error(), fmt::format("failed to stop server {}", server_id)));
  }
  TLOG("[SHUTDOWN] Removing server {} from container", server_id);
  TLOG("[SHUTDOWN] Successfully stopped MCP server: {}", server_id);
  Changed(server_id);
  return Ok();
}

// The order of the steps carries the guarantee: close the queue of changes, cancel the starts
// under way, wait for the apply in progress, and then stop what is in the table. Stopping the
// servers any earlier would let a start that was still running add one afterwards.
void ServerContainer::Stop() {
  TLOG("[SHUTDOWN] ServerContainer.Stop called, sc={}", static_cast<const void*>(this));
  std::shared_ptr<HealthMonitor> monitor;
  {
    std::shared_lock lock(mutex_);
    monitor = health_monitor_;
  }
  if (monitor) {
    TLOG("[SHUTDOWN] Stopping health monitor");
    monitor->Stop();
  }
  // No change of a definition starts a server after this.
  {
    std::lock_guard lock(apply_mu_);
    apply_closed_ = true;
    apply_pending_.clear();
  }
  {
    // Starts under way end now; later starts get a fresh scope.
    std::lock_guard lock(start_mu_);
    cancel_starts_();
    // A cancelled context stays cancelled, so without a new one each later start would end at
    // once.
    std::tie(start_ctx_, cancel_starts_) = WithCancel(Context::Background());
  }
  {
    // An apply under way has had its start cut short; wait for it to end.
    std::unique_lock lock(apply_mu_);
    // The worker clears apply_busy_ and notifies after its batch. ApplyOne checks apply_closed_
    // before it starts anything, so the rest of the batch passes without new processes.
    apply_cv_.wait(lock, [&] { return !apply_busy_; });
  }
  StopAllServers();
  TLOG("[SHUTDOWN] ServerContainer.Stop completed");
}

void ServerContainer::StopAllServers() {
  TLOG("[SHUTDOWN] ServerContainer.StopAllServers called");
  // The ids are copied because StopServer takes the lock exclusively and erases from the map being
  // walked here.
  std::vector<std::string> ids;
  TLOG("[SHUTDOWN] Attempting to acquire RLock on ServerContainer mutex");
  {
    std::shared_lock lock(mutex_);
    TLOG("[SHUTDOWN] Successfully acquired RLock on ServerContainer mutex");
    for (const auto& [id, c] : servers_) ids.push_back(id);
    TLOG("[SHUTDOWN] Releasing RLock on ServerContainer mutex");
  }
  TLOG("[SHUTDOWN] Released RLock on ServerContainer mutex");
  TLOG("[SHUTDOWN] Found {} servers to stop: [{}]", ids.size(), fmt::join(ids, " "));
  // In parallel, so shut-down costs the slowest server's grace, not the sum.
  std::vector<std::future<Status>> stops;
  for (const auto& id : ids) {
    stops.push_back(std::async(std::launch::async, [this, id] { return StopServer(id); }));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    TLOG("[SHUTDOWN] Stopping server {}/{}: {}", i + 1, ids.size(), ids[i]);
    if (auto st = stops[i].get(); !st) {
      TLOG("[SHUTDOWN] Error stopping server {}: {}", ids[i], st.error());
    } else {
      TLOG("[SHUTDOWN] Successfully stopped server {}", ids[i]);
    }
  }
  TLOG("[SHUTDOWN] ServerContainer.StopAllServers completed");
}

bool ServerContainer::IsServerRunning(const std::string& server_id) {
  std::shared_lock lock(mutex_);
  auto it = servers_.find(server_id);
  return it != servers_.end() && it->second->IsConnected();
}

std::vector<std::string> ServerContainer::GetRunningServers() {
  std::shared_lock lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, c] : servers_) {
    if (c->IsConnected()) ids.push_back(id);
  }
  return ids;
}

Result<std::vector<tool_call::ToolDefinition>> ServerContainer::GetServerTools(const std::string& server_id) {
  std::shared_lock lock(mutex_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return Fail(fmt::format("server {} not found", server_id));
  if (!it->second->IsConnected()) return Fail(fmt::format("server {} is not running", server_id));
  return it->second->GetTools();
}

std::vector<tool_call::ToolDefinition> ServerContainer::GetAllTools() {
  std::shared_lock lock(mutex_);
  std::vector<tool_call::ToolDefinition> all;
  for (const auto& [id, c] : servers_) {
    if (!c->IsConnected()) continue;
    // GetTools hands back a copy, so moving the items out leaves the connector's own list intact.
    // Tools with the same name on two servers both appear.
    for (auto& t : c->GetTools()) all.push_back(std::move(t));
  }
  return all;
}

std::optional<protocol::ServerInfo> ServerContainer::GetServerInfo(const std::string& server_id) {
  std::shared_lock lock(mutex_);
  auto it = servers_.find(server_id);
  if (it == servers_.end()) return std::nullopt;
  return it->second->GetServerInfo();
}

std::optional<transport::PeerState> ServerContainer::GetServerProcessState(const std::string& server_id) {
  std::shared_ptr<ServerConnector> connector;
  {
    std::shared_lock lock(mutex_);
    auto it = servers_.find(server_id);
    if (it == servers_.end()) return std::nullopt;
    // Holding a reference lets the process be looked at without the table lock, even if the server
    // is stopped meanwhile.
    connector = it->second;
  }
  return connector->ProcessState();
}

std::shared_ptr<ServerConnector> ServerContainer::ConnectorForTesting(const std::string& server_id) {
  std::shared_lock lock(mutex_);
  auto it = servers_.find(server_id);
  return it == servers_.end() ? nullptr : it->second;
}

// Finds the server, by name of the tool if the call names none, and passes the call on without
// mutex_, since a call may last until its time-out and a reconnect adds its pause.
Result<tool_call::ToolResult> ServerContainer::ExecuteTool(const Context& ctx, const tool_call::ToolCall& call,
                                                const std::string& exchange_id) {
  std::string server_id = call.server_id;
  if (server_id.empty()) {
    std::shared_lock lock(mutex_);
    // The first connected server with a tool of that name gets the call; others offering the same
    // name are not considered.
    for (const auto& [id, c] : servers_) {
      if (!c->IsConnected()) continue;
      for (const auto& t : c->GetTools()) {
        if (t.name == call.name) {
          server_id = id;
          break;
        }
      }
      if (!server_id.empty()) break;
    }
    if (server_id.empty()) return Failure(call.id, fmt::format("no server found providing tool {}", call.name));
  }
  std::shared_ptr<ServerConnector> connector;
  {
    // Looked up afresh even after the search above, because the server may have been stopped
    // between the two locks.
    std::shared_lock lock(mutex_);
    auto it = servers_.find(server_id);
    if (it == servers_.end()) return Failure(call.id, fmt::format("server {} not found", server_id));
    if (!it->second->IsConnected()) return Failure(call.id, fmt::format("server {} is not running", server_id));
    connector = it->second;
  }
  return connector->ExecuteTool(ctx, call, exchange_id);
}

Result<tool_source::MCPServerDetailsMap> ServerContainer::GetServers() { return GetAllMCPServersWithTools(this); }

Status ServerContainer::AddAndStartServer(const std::string& server_id, const config::MCPServerConfigDetails& details) {
  return config::CreateMCPServer(server_id, true, this, details);
}

// Drops the table's reference without calling Disconnect. The connector's destructor does that
// once the last holder, such as a tool call still running, lets go.
void ServerContainer::RemoveServer(const std::string& server_id) {
  std::unique_lock lock(mutex_);
  servers_.erase(server_id);
  failures_.erase(server_id);
}

// A reason is written by a failed start or a restart that ran out of time. It lasts until the
// server starts, is stopped or removed, or its definition is found to be gone.
std::optional<std::string> ServerContainer::GetStartFailure(const std::string& server_id) {
  std::shared_lock lock(mutex_);
  auto it = failures_.find(server_id);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

bool ServerContainer::IsServerStarting(const std::string& server_id) {
  std::shared_lock lock(mutex_);
  return starting_.contains(server_id);
}

// Hands out the mutex unlocked; the caller locks it after lifecycle_mu_ is free again. Entries
// stay in the map, so two tasks always get the same mutex for an id. StartServerIn and StopServer
// must not take it themselves: ApplyOne and RestartServer call them while holding it, and
// std::mutex is not recursive.
std::shared_ptr<std::mutex> ServerContainer::LifecycleLock(const std::string& server_id) {
  std::lock_guard lock(lifecycle_mu_);
  auto& m = lifecycles_[server_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Returns at once; the worker does the rest. Repeated requests for one server collapse in the set,
// and the time kept is that of the latest.
void ServerContainer::ApplyDefinition(const std::string& server_id) {
  std::lock_guard lock(apply_mu_);
  if (apply_closed_) return;
  apply_pending_.insert(server_id);
  requested_at_[server_id] = std::chrono::steady_clock::now();
  // Counts requests and not servers, because a second change of the same server leaves the set as
  // it was but must still prolong the settling wait.
  ++apply_requests_;
  if (!apply_thread_.joinable()) apply_thread_ = std::thread([this] { ApplyLoop(); });
  apply_cv_.notify_all();
}

bool ServerContainer::WaitForApplied(std::chrono::milliseconds limit) {
  std::unique_lock lock(apply_mu_);
  // Both conditions are needed: the worker empties the queue before it begins the batch, so an
  // empty queue alone may mean work in progress. False when `limit` passes first.
  return apply_cv_.wait_for(lock, limit, [&] { return apply_pending_.empty() && !apply_busy_; });
}

void ServerContainer::CloseApplies() {
  std::thread worker;
  {
    std::lock_guard lock(apply_mu_);
    apply_closed_ = true;
    apply_exit_ = true;
    apply_pending_.clear();
    // Moved out under the lock and joined outside it, since the worker needs apply_mu_ to finish.
    // A second call finds nothing to join.
    worker = std::move(apply_thread_);
  }
  apply_cv_.notify_all();
  if (worker.joinable()) worker.join();
}

void ServerContainer::ApplyLoop() {
  std::unique_lock lock(apply_mu_);
  while (true) {
    apply_cv_.wait(lock, [&] { return apply_exit_ || !apply_pending_.empty(); });
    if (apply_exit_) return;
    // Wait until the requests settle, so the calls of one save apply once.
    std::uint64_t seen = apply_requests_;
    // Each new request restarts the wait. With a settle time of 300 ms and requests at 0, 200 and
    // 400 ms, the count goes 1, 2, 3 and the batch begins at 700 ms.
    while (apply_cv_.wait_for(lock, timings_.apply_settle, [&] { return apply_exit_ || apply_requests_ != seen; })) {
      if (apply_exit_) return;
      seen = apply_requests_;
    }
    if (apply_pending_.empty()) continue;  // dropped by a stop meanwhile
    std::set<std::string> ids = std::move(apply_pending_);
    // A moved-from set has no guaranteed content, so it is emptied explicitly before new requests
    // go in.
    apply_pending_.clear();
    apply_busy_ = true;
    // ApplyOne takes apply_mu_ itself, and new requests must be able to queue during a batch. They
    // wait for the next round of the loop.
    lock.unlock();
    for (const auto& id : ids) ApplyOne(id);
    lock.lock();
    apply_busy_ = false;
    apply_cv_.notify_all();
  }
}

// Brings one server in line with its stored definition: stop the old process if there is one, read
// the definition, and start it if it still exists. Failures are logged, as nobody waits for a
// result here.
void ServerContainer::ApplyOne(const std::string& server_id) {
  auto lifecycle = LifecycleLock(server_id);
  std::lock_guard hold(*lifecycle);
  {
    // A start since the change (a restart by hand) has read the definition already.
    std::chrono::steady_clock::time_point requested;
    {
      std::lock_guard lock(apply_mu_);
      requested = requested_at_[server_id];
    }
    std::shared_lock lock(mutex_);
    auto it = servers_.find(server_id);
    auto at = started_at_.find(server_id);
    // With a change requested at second 5, a connected server whose start began at second 7 is
    // left alone, while one begun at second 3 is restarted. The table is checked too, because
    // started_at_ keeps its entry after a stop.
    if (it != servers_.end() && it->second->IsConnected() && at != started_at_.end() && at->second > requested) return;
  }
  TLOG("Applying the definition of server {}", server_id);
  // Asks for an entry, connected or not, so a dead connector is cleared away as well, and
  // StopServer is not called just to report "not found".
  const bool stored = ConnectorForTesting(server_id) != nullptr;
  if (stored) {
    if (auto st = StopServer(server_id); !st) TLOG("Stopping server {} to apply its definition: {}", server_id, st.error());
  }
  {
    std::lock_guard lock(apply_mu_);
    // The container may have been stopped while StopServer waited for the old process; nothing may
    // be started after that.
    if (apply_closed_) return;
  }
  auto config = config::GetMCPServer(server_id);
  if (!config) {
    // Gone: nothing to start, and an old failure no longer holds.
    std::unique_lock lock(mutex_);
    failures_.erase(server_id);
    return;
  }
  if (auto st = StartServerIn(server_id, Context::Background()); !st) {
    TLOG("Server {} did not start with its new definition: {}", server_id, st.error());
  } else if (!config::GetMCPServer(server_id)) {
    // Deleted while it started: it must not run on without a definition.
    (void)StopServer(server_id);
  }
}

std::optional<ServerHealthStatus> ServerContainer::GetServerHealthStatus(const std::string& server_id) {
  std::shared_ptr<HealthMonitor> monitor;
  {
    std::shared_lock lock(mutex_);
    monitor = health_monitor_;
  }
  if (!monitor) return std::nullopt;
  return monitor->GetServerStatus(server_id);
}

std::map<std::string, ServerHealthStatus> ServerContainer::GetAllServerHealthStatuses() {
  std::shared_ptr<HealthMonitor> monitor;
  {
    std::shared_lock lock(mutex_);
    monitor = health_monitor_;
  }
  if (!monitor) return {};
  return monitor->GetAllServerStatuses();
}

// Stops the server if it runs, starts it on a separate thread with a time limit, and reports
// success only if it is still running after a further pause. The server's lifecycle lock is held
// all the way, so a definition change for it waits until the restart is over.
Status ServerContainer::RestartServer(const std::string& server_id) {
  TLOG("RestartServer: Restarting server {}", server_id);
  auto lifecycle = LifecycleLock(server_id);
  std::lock_guard hold(*lifecycle);
  if (IsServerRunning(server_id)) {
    // Stopped meanwhile by another task is as good as stopped here.
    if (auto st = StopServer(server_id); !st && !IsServerRunning(server_id) && ConnectorForTesting(server_id) != nullptr) {
      return Fail(Wrap(st.error(), fmt::format("failed to stop server {}", server_id)));
    }
    std::this_thread::sleep_for(timings_.after_stop);
  }
  std::this_thread::sleep_for(timings_.before_start);
  // The start runs on a task of its own, so a hung server costs the limit.
  auto promise = std::make_shared<std::promise<Status>>();
  auto result = promise->get_future();
  std::weak_ptr<ServerContainer> weak = weak_from_this();
  auto [scope, cut_short] = WithCancel(Context::Background());
  // A detached thread and not std::async, whose future would block in its destructor until the
  // start ended and so defeat the limit. The promise is shared, so a late result still has a place
  // to go after this method has returned, and the weak pointer lets the thread find out that the
  // container is gone.
  std::thread([weak, server_id, promise, scope = scope] {
    auto self = weak.lock();
    promise->set_value(self ? self->StartServerIn(server_id, scope) : Status(Fail("server container is gone")));
  }).detach();
  if (result.wait_for(timings_.start_limit) != std::future_status::ready) {
    // Its process must not join the table later, with nothing to stop it.
    cut_short();
    (void)StopServer(server_id);
    {
      std::unique_lock lock(mutex_);
      // Written after StopServer, which would have erased it. The cast drops fractions: a limit of
      // 1500 ms reads as 1 s.
      failures_[server_id] = fmt::format("did not start within {} s",
                                         std::chrono::duration_cast<std::chrono::seconds>(timings_.start_limit).count());
    }
    Changed(server_id);
    return Fail(fmt::format("server {} failed to start within 30 seconds", server_id));
  }
  cut_short();
  if (Status st = result.get(); !st) {
    // The reason as the screens show it, rather than the whole chain.
    if (auto reason = GetStartFailure(server_id)) {
      // Keeps the kind of the original error, so callers can still tell cases apart although the
      // text is replaced.
      return Fail(Error(fmt::format("failed to start server {}: {}", server_id, *reason), st.error().kind()));
    }
    return Fail(Wrap(st.error(), fmt::format("failed to start server {}", server_id)));
  }
  std::this_thread::sleep_for(timings_.stay_up);
  if (IsServerRunning(server_id)) return Ok();
  if (auto config = config::GetMCPServer(server_id); config && !config->secret_keys.empty()) {
    std::vector<std::string> missing;
    // Names just the keys without a stored value: with A and B required and A stored, the message
    // lists B. If none is missing, the general message below points to the logs.
    for (const auto& name : config->secret_keys) {
      if (!secrets::GetMCPSecret(server_id, name)) missing.push_back(name);
    }
    if (!missing.empty()) {
      return Fail(fmt::format("server {} failed to stay running: missing API key(s): {}", server_id,
                              fmt::join(missing, ", ")));
    }
  }
  return Fail(fmt::format("server {} failed to stay running (check server logs for details)", server_id));
}

}  // namespace tolvar::mcp::external
