/*
 * Runs a JSON-RPC conversation with one peer over a transport. SendRequest puts a slot into the
 * tracker, sends its line and sleeps on the slot; the loop begun by Start receives lines, fills
 * slots from responses and hands the peer's own messages to separate threads. Start must come
 * before Initialize or any other request, since only the loop delivers answers. Closing marks the
 * protocol closed, fails the waiting slots, raises the stop signal and closes the transport, in
 * that order. The tracker, each slot, the closed state and the handler tables have separate locks.
 */
#include "pkg/mcp/protocol/protocol.h"

#include <utility>

#include <fmt/format.h>

#include "pkg/logger/logger.h"
#include "pkg/utils/duration.h"
#include "pkg/utils/format_value.h"

namespace tolvar::mcp::protocol {

std::shared_ptr<PendingResponse> RequestTracker::Track(const Json& id) {
  auto slot = std::make_shared<PendingResponse>();
  std::lock_guard lock(mutex_);
  // The map and the waiter share the slot, so either may let go first. Ids must differ while they
  // are pending, as a second entry under the same key replaces the first.
  pending_[jsonrpc::IDKey(id)] = slot;
  return slot;
}

namespace {

// Wakes the waiter of `slot` without a response.
void Close(PendingResponse& slot, std::string reason) {
  {
    // The waiter tests these fields under the same mutex, so a change cannot slip in between its
    // test and its sleep and leave it waiting.
    std::lock_guard l(slot.mu);
    slot.closed = true;
    slot.reason = std::move(reason);
  }
  slot.cv.notify_all();
}

}  // namespace

// Finds and removes in one locked step, so when an answer and a failure for the same id race, only
// one of them gets the slot and the other sees null.
std::shared_ptr<PendingResponse> RequestTracker::Take(const Json& id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(jsonrpc::IDKey(id));
  if (it == pending_.end()) return nullptr;
  auto slot = std::move(it->second);
  pending_.erase(it);
  return slot;
}

// Take has released mutex_ by the time the slot's own mutex is locked, so the two are not held
// together. False means that nobody waits for this id, as after a time-out.
bool RequestTracker::Resolve(const Json& id, jsonrpc::Response response) {
  auto slot = Take(id);
  if (!slot) return false;
  {
    std::lock_guard l(slot->mu);
    slot->response = std::move(response);
  }
  slot->cv.notify_all();
  return true;
}

// Drops the slot without waking anyone: it is for the requester itself, once it has stopped
// waiting or failed to send. An answer that comes later finds no slot.
bool RequestTracker::Cancel(const Json& id) {
  std::lock_guard lock(mutex_);
  return pending_.erase(jsonrpc::IDKey(id)) > 0;
}

bool RequestTracker::Fail(const Json& id, std::string reason) {
  auto slot = Take(id);
  if (!slot) return false;
  Close(*slot, std::move(reason));
  return true;
}

void RequestTracker::CancelAll(std::string reason) {
  std::map<std::string, std::shared_ptr<PendingResponse>> all;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the map in one step, so the logging and waking below run without the
    // tracker's lock, and an answer arriving meanwhile finds nothing to resolve.
    all.swap(pending_);
  }
  for (auto& [key, slot] : all) {
    TLOG("Cancelling pending request: {}", key);
    Close(*slot, reason);
  }
}

int RequestTracker::Count() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(pending_.size());
}

std::shared_ptr<Protocol> NewProtocol(std::shared_ptr<transport::Transport> transport) {
  // The object must be owned by a shared_ptr, because HandleReceived takes a reference to it
  // through weak_from_this.
  return std::shared_ptr<Protocol>(new Protocol(std::move(transport)));
}

Protocol::Protocol(std::shared_ptr<transport::Transport> transport) : transport_(std::move(transport)) {
  std::tie(stop_, raise_stop_) = WithCancel(Context::Background());
  // Servers may ask whether we are still there.
  method_handlers_["ping"] = [](const jsonrpc::Request&) -> Result<std::optional<Json>> {
    // The empty object matters: without a value the answer would carry no "result" key at all.
    return std::optional<Json>(Json::object());
  };
}

Protocol::~Protocol() {
  // The closed transport ends the loop's receive. The loop never holds a
  // reference, so this never runs on it, and it is gone before our members.
  (void)Close();
  // There is no thread to join when Start was not called or its transport failed to start.
  if (loop_.joinable()) loop_.join();
}

bool Protocol::IsClosed() {
  std::shared_lock lock(closed_mu_);
  return closed_;
}

std::string Protocol::EndReason() {
  transport::PeerState state = transport_->State();
  if (state.kind != transport::PeerState::Kind::kEnded || state.reason.empty()) return std::string(kTransportClosed);
  return fmt::format("{}: {}", kTransportClosed, state.reason);
}

std::string Protocol::ClosedText() {
  std::shared_lock lock(closed_mu_);
  // Why the peer went away, so a call after it says so.
  if (close_reason_.empty() || close_reason_ == kTransportClosed) return "protocol is closed";
  return "protocol is closed: " + close_reason_;
}

Status Protocol::Start() {
  if (auto s = transport_->Start(); !s) return Fail(Wrap(s.error(), "failed to start transport"));
  // The loop starts only after the transport did, so a failed start leaves no thread behind.
  loop_ = std::jthread([this] { ProcessMessages(); });
  return Ok();
}

// Blocks the caller until an answer, a failure, a cancel or the deadline. The answer is looked at
// first, so one that arrives together with a cancel still wins. Failures up to and including the
// send carry RequestNotSent; later ones do not, because the peer may already have acted on the
// request.
Result<jsonrpc::Response> Protocol::SendRequest(const Context& ctx, const std::string& method,
                                                std::optional<Json> params, std::chrono::milliseconds timeout) {
  // Only the test holds the lock, so a send stuck on a full pipe never keeps
  // Close from closing the transport.
  if (IsClosed()) return Fail(Error(ClosedText()).WithPayload(RequestNotSent{}));
  Json id(++next_id_);
  std::string encoded = jsonrpc::Encode(jsonrpc::NewRequest(id, method, std::move(params)));
  // The slot must be in place before the send: the peer can answer before Send returns, and the
  // loop would then find no request for that id.
  std::shared_ptr<PendingResponse> slot = request_tracker_.Track(id);
  TLOG("Sending request. ID {} pendingRequests count {}", FormatValue(id), request_tracker_.Count());
  if (auto s = transport_->Send(encoded); !s) {
    TLOG("Error sending request {}", s.error());
    request_tracker_.Cancel(id);
    return Fail(Wrap(s.error(), "failed to send request").WithPayload(RequestNotSent{}));
  }
  // Zero or a negative value picks the default, so no request waits without a limit. The deadline
  // is counted from here, after the send.
  if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultRequestTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // Holds its own reference to the slot. It does not say who woke the waiter; stop_ and ctx are
  // asked for that afterwards.
  auto wake = [slot] {
    {
      std::lock_guard l(slot->mu);
      slot->woken = true;
    }
    slot->cv.notify_all();
  };
  // Both are declared ahead of the lock on slot->mu, so on return that lock is released before
  // they are destroyed. wake needs the same mutex and would block if it were run while this thread
  // held it.
  ScopedOnCancel on_stop(stop_, wake);
  ScopedOnCancel on_cancel(ctx, wake);
  std::unique_lock l(slot->mu);
  // The predicate is tested before sleeping and after each wake, so an answer that came early is
  // not missed and a spurious wake does no harm. ready is false only when the deadline passed with
  // nothing set.
  bool ready = slot->cv.wait_until(l, deadline, [&] { return slot->response || slot->closed || slot->woken; });
  if (slot->response) {
    jsonrpc::Response response = std::move(*slot->response);
    if (response.error) {
      // The text is copied first because the response then moves into the payload, where the
      // caller still finds the code and data of the error.
      std::string text = response.error->message;
      return Fail(Error("server returned error: " + text).WithPayload(std::move(response)));
    }
    return response;
  }
  // Whoever set closed had already taken the slot out of the tracker, so there is nothing to
  // cancel.
  if (slot->closed) return Fail(slot->reason.empty() ? std::string("request canceled") : slot->reason);
  // Cancel takes the tracker's lock, so the slot's lock is let go first.
  l.unlock();
  if (stop_.Done()) return Fail("protocol stopped");
  request_tracker_.Cancel(id);
  // ready tells a cancel from a time-out: if the deadline passed first, a cancel that follows at
  // once is still reported as a time-out.
  if (ready && ctx.Done()) return Fail(ctx.Err().error());
  TLOG("Request timeout id {}", FormatValue(id));
  return Fail(Error("request timed out after " + FormatDuration(timeout), ErrorKind::kDeadlineExceeded));
}

// There is no id and no slot, so success means only that the transport accepted the line, not that
// the peer handled it.
Status Protocol::SendNotification(const std::string& method, std::optional<Json> params) {
  if (IsClosed()) return Fail("protocol is closed");
  std::string encoded = jsonrpc::Encode(jsonrpc::NewNotification(method, std::move(params)));
  if (auto s = transport_->Send(encoded); !s) return Fail(Wrap(s.error(), "failed to send notification"));
  return Ok();
}

void Protocol::RegisterRequestHandler(const std::string& method, RequestHandler handler) {
  std::unique_lock lock(method_handlers_lock_);
  method_handlers_[method] = std::move(handler);
}

void Protocol::RegisterNotificationHandler(const std::string& method, NotificationHandler handler) {
  std::unique_lock lock(notification_handlers_lock_);
  notification_handlers_[method] = std::move(handler);
}

// Takes one item at a time, so answers are resolved in the order they arrive. Handlers run on
// other threads, which keeps a slow one from holding up the answers behind it.
void Protocol::ProcessMessages() {
  while (true) {
    auto received = transport_->Receive();
    bool stop = false;
    HandleReceived(std::move(received), stop);
    if (stop) {
      if (IsClosed()) TLOG("[SHUTDOWN] Protocol is closed, exiting processMessages");
      break;
    }
  }
  TLOG("[SHUTDOWN] processMessages task exiting");
}

// received has three forms: an error, no value for the end of the peer's output, or one line. stop
// is set only when the loop must end; returning without it goes on to the next item.
void Protocol::HandleReceived(Result<std::optional<std::string>> received, bool& stop) {
  if (IsClosed()) {
    stop = true;
    return;
  }
  if (!received) {
    if (const auto* lost = received.error().Payload<transport::LostLine>()) {
      // The peer goes on; only the request whose answer was lost fails.
      TLOG("Error receiving message: {}", received.error());
      if (!lost->id.is_null() && request_tracker_.Fail(lost->id, received.error().message())) return;
      TLOG("Discarded an over-long message that answers no pending request");
      return;
    }
    TLOG("Error receiving message: {}", received.error());
    // An error alone does not end the loop; it ends only when the transport has stopped as well.
    if (!transport_->IsRunning()) {
      TLOG("[SHUTDOWN] Transport is no longer running, stopping protocol");
      (void)CloseWith(EndReason());
      stop = true;
    }
    return;
  }
  if (!received->has_value()) {
    // End of the peer's output: every waiting request fails at once, with
    // the reason when its process is gone.
    (void)CloseWith(EndReason());
    stop = true;
    return;
  }
  auto parsed = jsonrpc::ParseMessage(**received);
  if (!parsed) {
    if (IsClosed()) return;
    TLOG("Error parsing message: {}", parsed.error());
    // An answer that cannot be read (nested too deep, say) fails its own
    // request at once instead of leaving it to its time-out.
    const std::string_view line = **received;
    if (Json id = transport::FindAnswerID(line, line); !id.is_null()) {
      (void)request_tracker_.Fail(id, fmt::format("unreadable answer from the server: {}", parsed.error().message()));
    }
    return;
  }
  if (auto* response = std::get_if<jsonrpc::Response>(&*parsed)) {
    // Runs on the loop itself, since it only hands the answer to the waiting thread.
    HandleResponse(std::move(*response));
    return;
  }
  // The peer's requests and notifications run on tasks of their own, which
  // keep the protocol alive until they are done. None is left once the last
  // owner has let go: the destructor is closing and waits for this loop.
  std::shared_ptr<Protocol> self = weak_from_this().lock();
  if (!self) {
    stop = true;
    return;
  }
  if (auto* request = std::get_if<jsonrpc::Request>(&*parsed)) {
    // The message is moved into the thread because parsed is gone once this function returns.
    std::thread([self = std::move(self), r = std::move(*request)] { self->HandleRequest(r); }).detach();
  } else {
    auto& n = std::get<jsonrpc::Notification>(*parsed);
    // One without a handler needs no task of its own: a flood of them
    // neither starts threads nor fills the log.
    if (!HasNotificationHandler(n.method)) {
      LogUnhandledNotification(n.method);
      return;
    }
    std::thread([self = std::move(self), n = std::move(n)] { self->HandleNotification(n); }).detach();
  }
}

void Protocol::HandleResponse(jsonrpc::Response response) {
  // Copied because the response is moved away below while the log line still needs the id.
  Json id = response.id;
  TLOG("handleResponse ID {} pendingRequests count {}", FormatValue(id), request_tracker_.Count());
  if (!request_tracker_.Resolve(id, std::move(response))) {
    TLOG("Received response for unknown request ID: {}", FormatValue(id));
  }
}

// A failed send is only logged, as no caller waits for the outcome. is_error picks the wording of
// the log line and nothing else.
void Protocol::SendAnswer(const jsonrpc::Response& response, bool is_error) {
  std::string encoded = jsonrpc::Encode(response);
  if (auto s = transport_->Send(encoded); !s) {
    if (is_error) {
      TLOG("Error sending error response: {}", s.error());
    } else {
      TLOG("Error sending response: {}", s.error());
    }
  }
}

void Protocol::HandleRequest(const jsonrpc::Request& request) {
  RequestHandler handler;
  {
    std::shared_lock lock(method_handlers_lock_);
    auto it = method_handlers_.find(request.method);
    // The handler is copied under the lock and called without it, so it may run long or register
    // handlers itself without blocking on this table.
    if (it != method_handlers_.end()) handler = it->second;
  }
  if (!handler) {
    SendAnswer(jsonrpc::NewErrorResponse(request.id, jsonrpc::kMethodNotFound, "method not found: " + request.method),
               true);
    return;
  }
  auto result = handler(request);
  if (!result) {
    SendAnswer(jsonrpc::NewErrorResponse(request.id, jsonrpc::kInternalError, result.error().message()), false);
    return;
  }
  // A handler that succeeds without a value gives an answer with no "result" key.
  SendAnswer(jsonrpc::NewSuccessResponse(request.id, std::move(*result)), false);
}

void Protocol::HandleNotification(const jsonrpc::Notification& notification) {
  NotificationHandler handler;
  {
    std::shared_lock lock(notification_handlers_lock_);
    auto it = notification_handlers_.find(notification.method);
    if (it != notification_handlers_.end()) handler = it->second;
  }
  // HasNotificationHandler tests only that an entry exists, so an empty function registered for
  // the method ends up here.
  if (!handler) {
    LogUnhandledNotification(notification.method);
    return;
  }
  if (auto s = handler(notification); !s) TLOG("Error handling notification: {}", s.error());
}

bool Protocol::HasNotificationHandler(const std::string& method) {
  std::shared_lock lock(notification_handlers_lock_);
  return notification_handlers_.contains(method);
}

void Protocol::LogUnhandledNotification(const std::string& method) {
  int suppressed = 0;
  if (!notification_log_.Allow(method, std::chrono::steady_clock::now(), suppressed)) return;
  if (suppressed > 0) {
    TLOG("No handler for notification method: {} ({} more not logged in the last {})", method, suppressed,
         FormatDuration(NotificationLogLimit::kInterval));
  } else {
    TLOG("No handler for notification method: {}", method);
  }
}

// Lets a method through once per kInterval and counts the rest. If one call passes and three more
// follow within the interval, those three return false; the next call after it returns true with
// suppressed set to 3.
bool NotificationLogLimit::Allow(const std::string& method, std::chrono::steady_clock::time_point now,
                                 int& suppressed) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(method);
  if (it == entries_.end()) {
    // Once kMaxMethods entries exist, new names share the entry "*", so a peer that keeps making
    // up names cannot grow the map past kMaxMethods + 1.
    const std::string key = entries_.size() < kMaxMethods ? method : std::string("*");
    it = entries_.find(key);
    if (it == entries_.end()) {
      entries_[key] = Entry{.last = now};
      suppressed = 0;
      return true;
    }
  }
  Entry& e = it->second;
  if (now - e.last < kInterval) {
    // last stays as it is, so the interval runs from the line that was logged and a steady flood
    // still shows up once per interval.
    ++e.suppressed;
    return false;
  }
  suppressed = std::exchange(e.suppressed, 0);
  e.last = now;
  return true;
}

// The empty reason marks a close that the peer did not cause: waiting requests then fail with
// "request canceled", and later ones with plain "protocol is closed".
Status Protocol::Close() { return CloseWith({}); }

Status Protocol::CloseWith(std::string reason) {
  TLOG("[SHUTDOWN] Protocol.Close called");
  // Held to the end, so a second closer waits for the first and then gets Ok. IsClosed blocks for
  // as long, so nothing called from here on this thread may ask it.
  std::unique_lock lock(closed_mu_);
  if (closed_) {
    TLOG("[SHUTDOWN] Protocol already closed");
    return Ok();
  }
  closed_ = true;
  close_reason_ = reason;
  // The waiters learn why before the stop signal wakes them.
  TLOG("[SHUTDOWN] Cancelling all pending requests");
  // With the stop signal raised first, a waiter could wake without closed set and report "protocol
  // stopped" instead of the reason.
  request_tracker_.CancelAll(std::move(reason));
  TLOG("[SHUTDOWN] Closing protocol stop channel");
  raise_stop_();
  TLOG("[SHUTDOWN] Closing transport");
  Status s = transport_->Close();
  if (!s) {
    TLOG("[SHUTDOWN] Error closing transport: {}", s.error());
  } else {
    TLOG("[SHUTDOWN] Transport closed successfully");
  }
  TLOG("[SHUTDOWN] Protocol.Close completed");
  return s;
}

// Sends the initialize request, reads its answer and only then sends the initialized notification.
// A failure at any step fails the whole call, but does not close the protocol.
Result<InitializeResult> Protocol::Initialize(const Context& ctx, const std::string& client_name,
                                              const std::string& client_version,
                                              const ClientCapabilities& capabilities,
                                              const std::vector<std::string>& root_uris) {
  InitializeParams params{.protocol_version = kProtocolVersion,
                          .client_info = {client_name, client_version},
                          .capabilities = capabilities,
                          .root_uris = root_uris};
  auto response = SendRequest(ctx, "initialize", ToJson(params), kDefaultRequestTimeout);
  if (!response) return Fail(Wrap(response.error(), "initialize request failed"));
  // A response with neither result nor error parses without complaint, so this must be tested
  // before the result is dereferenced.
  if (!response->result) return Fail(Wrap(Error("response has no result"), "failed to parse initialize result"));
  auto result = ParseInitializeResult(*response->result);
  if (!result) return Fail(Wrap(result.error(), "failed to parse initialize result"));
  TLOG("Connected to MCP server: {} (version {})", result->server_info.name, result->server_info.version);
  if (auto s = SendNotification("notifications/initialized", Json::object()); !s) {
    return Fail(Wrap(s.error(), "failed to send initialized notification"));
  }
  return result;
}

}  // namespace tolvar::mcp::protocol
