/*
 * Runs HTTP requests over libcurl, with the calling thread driving the transfer. Client::Send
 * creates a CurlResponse, whose Start pumps until the headers are in; the read methods then take
 * from the line buffer and call Pump when it has nothing to give. Pump performs, waits, and
 * watches for cancellation and the idle time-out. The libcurl callbacks run inside it and leave
 * their results in fields that the readers check afterwards, except that ReadRuns has the body
 * passed to its sink from within the callback. Handles come from a shared pool and return to it
 * when the response is destroyed.
 */
#include "platform/http/client.h"

#include "platform/http/line_buffer.h"
#include "pkg/utils/wake_hold.h"
#include "pkg/utils/sys_error.h"
#include "platform/unicode/unicode.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <strings.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tolvar::http {
namespace {

using Clock = std::chrono::steady_clock;

// Limits the idle pairs that are kept, not the number of requests running at once.
constexpr std::size_t kMaxIdleHandles = 16;
// Buffered bytes from which OnBody asks libcurl to pause.
constexpr std::size_t kHighWater = 256 * 1024;

// One easy handle in its own multi handle. The multi handle keeps the
// connection cache, so a pair taken again reuses its connection.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Idle slots, taken last-in first-out so that sequential requests land on
// the warm connection. Created once and never destroyed.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  // New handles are made outside the lock. Either may be null when libcurl fails, which Start
  // checks.
  Slot Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Slot s = idle_.back();
        idle_.pop_back();
        return s;
      }
    }
    return Slot{curl_multi_init(), curl_easy_init()};
  }

  void Give(Slot s) {
    // Clears the options, among them the pointers into the response that is going away, but keeps
    // the open connections.
    curl_easy_reset(s.easy);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(s);
        return;
      }
    }
    curl_easy_cleanup(s.easy);
    curl_multi_cleanup(s.multi);
  }

 private:
  // Runs while the static in Get is initialised, hence once and before the first handle is
  // created.
  Pool() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  std::mutex mu_;
  std::vector<Slot> idle_;
};

// Lets a cancel callback reach the multi handle only while the response lives.
struct Waker {
  // Held during the wake-up as well, so the destructor cannot return the multi handle to the pool
  // while another thread is still using it.
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

// The address without its query, for error texts.
std::string_view Where(std::string_view url) {
  // Without "?" or "#" find_first_of gives npos, and substr returns the whole address.
  return url.substr(0, url.find_first_of("?#"));
}

// The resolver's own reason why the host of `url` has no address, empty
// when it resolves now or has no host.
std::string ResolverWords(const std::string& url) {
  // Asks the system resolver again, because libcurl's own message does not carry the reason. The
  // lookup blocks the calling thread.
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  // An IPv6 host comes back in brackets, which getaddrinfo does not accept: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (found != nullptr) freeaddrinfo(found);
  if (rc == 0) return {};
  // For this code the real reason is in errno.
  if (rc == EAI_SYSTEM) return ErrnoWordsInSentence(errno);
  return gai_strerror(rc);
}

// Whole seconds print as seconds, so 30000 ms gives "30s" and 1500 ms gives "1500ms".
std::string FormatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

class CurlResponse final : public Response {
 public:
  CurlResponse(const Context& ctx, const Request& req)
      : ctx_(ctx),
        slot_(Pool::Get().Take()),
        waker_(std::make_shared<Waker>()),
        method_(req.method),
        url_(req.url),
        body_(req.body),
        idle_timeout_(req.idle_timeout),
        peer_(req.peer) {
    waker_->multi = slot_.multi;
    // The callback holds a weak pointer, so it neither keeps the waker alive nor touches it once
    // the response is gone.
    std::weak_ptr<Waker> weak = waker_;
    cancel_id_ = ctx_.OnCancel([weak] {
      if (auto w = weak.lock()) w->Wake();
    });
  }

  // The order matters. The cancel callback is removed first, then the waker loses the multi handle
  // under its lock in case a callback is already running. The easy handle leaves the multi handle
  // before the header list it uses is freed, and the pair goes back to the pool last, when nothing
  // here refers to it any more.
  ~CurlResponse() override {
    ctx_.RemoveOnCancel(cancel_id_);
    {
      std::lock_guard lock(waker_->mu);
      waker_->multi = nullptr;
    }
    if (added_) curl_multi_remove_handle(slot_.multi, slot_.easy);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
    Pool::Get().Give(slot_);
  }

  // Returns once the header block is complete, with the body still to be read. A response with an
  // error status such as 404 is a success here.
  Status Start(const Request& req) {
    if (slot_.multi == nullptr || slot_.easy == nullptr) return Fail("failed to create HTTP handle");
    for (const auto& [name, value] : req.headers) {
      // A line break would let one header turn into several, and a colon in the name would move
      // the point where name and value divide.
      if (name.find_first_of(":\r\n") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return Failf("invalid header {:?} for {} {}", name, method_, Where(url_));
      }
      // libcurl sends a header with an empty value when it is written as "Name;". Written as
      // "Name:" it would be left out instead.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // No 100-continue round trip before the body, and no headers the caller
    // did not ask for.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    bool has_accept = std::any_of(req.headers.begin(), req.headers.end(),
                                  [](const auto& h) { return strcasecmp(h.first.c_str(), "accept") == 0; });
    // A name with nothing after the colon removes the Accept header that libcurl adds by default.
    if (!has_accept) header_list_ = curl_slist_append(header_list_, "Accept:");

    CURL* e = slot_.easy;
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are not followed; a 3xx answer reaches the caller with its status and headers.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Local addresses are reached directly even when the environment names a proxy. Setting this
    // replaces the no_proxy variable.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // Keeps libcurl from using signals for its time-outs, which would be unsuitable with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buf_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // The progress callback is not called unless this is switched off.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CurlResponse::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    if (method_ == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (method_ == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
      } else {
        // Replaces just the method word; the two options below still make libcurl send the body as
        // for a POST.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
      }
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      // libcurl keeps this pointer and does not copy the data, so body_ must stay unchanged while
      // the transfer runs. The explicit size above lets the body contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    }

    if (curl_multi_add_handle(slot_.multi, e) != CURLM_OK) return Fail("failed to start HTTP request");
    added_ = true;
    // The idle time counts from here, so connecting and waiting for the first header fall under it
    // too.
    last_data_ = Clock::now();
    // The headers are checked before done_, so a short response that arrives complete in a single
    // Pump is not taken for a failure.
    while (!headers_done_) {
      if (done_) return Fail(DoneError());
      if (auto st = Pump(); !st) return st;
    }
    return Ok();
  }

  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }

  Result<std::optional<std::string_view>> ReadLine() override { return Read<&LineBuffer::Next>(); }
  Result<std::optional<std::string_view>> ReadLines() override { return Read<&LineBuffer::NextLines>(); }

  Status ReadRuns(const RunSink& sink) override {
    // Whole lines an earlier read left in the buffer go first.
    for (;;) {
      auto run = lines_.NextLines();
      if (!run) return Fail(LineError(run.error()));
      if (!*run) break;
      auto more = sink(**run);
      if (!more) return Fail(std::move(more.error()));
      // The sink wants no more. This counts as success, and the transfer is left unfinished.
      if (!*more) return Ok();
    }
    // From here on OnBody hands the runs over from libcurl's buffer.
    sink_ = &sink;
    // Clears sink_ on every way out, the rethrow included, because the sink belongs to the caller
    // and may be gone after the return.
    struct Detach {
      CurlResponse* self;
      ~Detach() { self->sink_ = nullptr; }
    } detach{this};
    for (;;) {
      // These three come before done_. A refusal in OnBody makes libcurl end the transfer with a
      // write error, which would otherwise be reported in place of the sink's own exception,
      // failure or stop.
      if (sink_thrown_) std::rethrow_exception(std::exchange(sink_thrown_, nullptr));
      if (sink_failure_) return Fail(*std::exchange(sink_failure_, std::nullopt));
      if (sink_stopped_) return Ok();
      if (done_) break;
      if (auto st = Pump(); !st) return st;
    }
    if (result_ != CURLE_OK) return Fail(DoneError());
    // What remains after a good end is a last line without its newline.
    auto rest = lines_.Rest();
    if (!rest) return Ok();
    last_line_unterminated_ = true;
    auto more = sink(*rest);
    if (!more) return Fail(std::move(more.error()));
    return Ok();
  }

  Status ReadAll(std::string& out, std::size_t limit) override {
    // The limit covers what this call adds. If out held 100 bytes at the start and holds 107 now,
    // 7 bytes of the limit are used.
    std::size_t start = out.size();
    for (;;) {
      std::size_t room = limit - (out.size() - start);
      if (lines_.buffered() > room) {
        // Fills out up to the limit before failing, so the caller still has the beginning of the
        // body.
        lines_.Take(out, room);
        return Fail(WithPhase(Error(fmt::format("response body from {} {} exceeds {} bytes", method_,
                                                Where(url_), limit))));
      }
      lines_.Take(out, lines_.buffered());
      // Checked after the buffer was emptied, so the data that came with the end of the transfer
      // is already in out.
      if (done_) {
        if (result_ != CURLE_OK) return Fail(DoneError());
        return Ok();
      }
      if (auto st = Pump(); !st) return st;
    }
  }

 private:
  // A line or a run of lines, as `next` takes it from the buffer.
  template <Result<std::optional<std::string_view>> (LineBuffer::*next)()>
  Result<std::optional<std::string_view>> Read() {
    for (;;) {
      auto line = (lines_.*next)();
      if (!line) return Fail(LineError(line.error()));
      if (*line) return line;
      // Looked at when the buffer has no whole line left, so lines received before a broken
      // connection are delivered ahead of the error.
      if (done_) {
        if (result_ != CURLE_OK) return Fail(DoneError());
        auto rest = lines_.Rest();
        if (rest) last_line_unterminated_ = true;
        return rest;
      }
      if (auto st = Pump(); !st) return Fail(st.error());
    }
  }

  // libcurl calls this with one complete header line at a time, line break included. Any return
  // value other than the full size would end the transfer.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::string_view line(data, size * n);
    self->last_data_ = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new status line (after an interim 1xx answer) starts afresh.
      self->headers_.clear();
      self->status_ = 0;
      std::size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        // Reads the digits after the first blank: "HTTP/1.1 200 OK" and "HTTP/2 200" both give
        // 200.
        for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        self->status_ = code;
      }
    } else if (line.empty()) {
      // A blank line closes a header block. After a 1xx status it closes an interim answer, and
      // the wait goes on.
      if (self->status_ >= 200) self->headers_done_ = true;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = unicode::TrimAsciiSpace(line.substr(colon + 1));
      // Repeated names are kept as separate entries in the order of arrival.
      self->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    if (self->sink_ != nullptr) {
      // libcurl may deliver again after a refusal (held data on resuming).
      if (self->sink_stopped_ || self->sink_failure_ || self->sink_thrown_) return 0;
      self->headers_done_ = true;
      self->last_data_ = Clock::now();
      self->received_ += size * n;
      // Anything but the whole size ends the transfer.
      return self->Push(std::string_view(data, size * n)) ? size * n : 0;
    }
    // One perform can read megabytes; hold the rest in the socket until the
    // reader has caught up, but always take one piece per pump so a long
    // line still grows.
    if (self->pump_bytes_ > 0 && self->lines_.buffered() >= kHighWater) {
      self->paused_ = true;
      // libcurl keeps the refused piece and delivers it again after the pause, so it is not
      // counted or stored here.
      return CURL_WRITEFUNC_PAUSE;
    }
    self->pump_bytes_ += size * n;
    self->headers_done_ = true;
    self->last_data_ = Clock::now();
    self->lines_.Append(std::string_view(data, size * n));
    self->received_ += size * n;
    return size * n;
  }

  // Hands the whole lines of `in` to the sink, from libcurl's buffer where
  // they lie whole in it; a line begun in an earlier piece is finished in
  // ours. False to end the transfer: a stop, a failure, or a throw, kept for
  // ReadRuns (nothing may be thrown through libcurl).
  bool Push(std::string_view in) {
    // Example: the buffer holds "ab" and the piece is "c\nde\nf". The first two bytes complete the
    // line in the buffer, which goes out as "abc\n"; "de\n" goes out straight from the piece; "f"
    // is stored for the next call.
    try {
      if (in.size() > kMaxLineBytes) [[unlikely]] {
        // A piece this large may hold a line past the cap: read by the buffer's rules.
        lines_.Append(in);
        for (;;) {
          auto run = lines_.NextLines();
          if (!run) return Stop(LineError(run.error()));
          if (!*run) return true;
          if (!Give(**run)) return false;
        }
      }
      if (lines_.buffered() > 0) {
        const void* nl = std::memchr(in.data(), '\n', in.size());
        const std::size_t head = nl == nullptr ? in.size() : static_cast<const char*>(nl) - in.data() + 1;
        lines_.Append(in.substr(0, head));
        in.remove_prefix(head);
        auto run = lines_.NextLines();
        if (!run) return Stop(LineError(run.error()));
        if (*run && !Give(**run)) return false;
        // The piece held no newline and went into the buffer whole, so the line is still open.
        if (lines_.buffered() > 0) return true;
      }
      // Everything up to the last newline is passed as one run, without a copy.
      if (const void* last = ::memrchr(in.data(), '\n', in.size())) {
        const std::size_t whole = static_cast<const char*>(last) - in.data() + 1;
        if (!Give(in.substr(0, whole))) return false;
        in.remove_prefix(whole);
      }
      if (!in.empty()) {
        lines_.Append(in);
        // The tail has no newline, so no run can come out. The call is made for its error, raised
        // when the unfinished line has grown too long.
        if (auto none = lines_.NextLines(); !none) return Stop(LineError(none.error()));
      }
      return true;
    } catch (...) {
      sink_thrown_ = std::current_exception();
      return false;
    }
  }

  // False covers both a stop and a failure; ReadRuns tells them apart by sink_stopped_ and
  // sink_failure_.
  bool Give(std::string_view run) {
    auto more = (*sink_)(run);
    if (!more) return Stop(std::move(more.error()));
    if (!*more) sink_stopped_ = true;
    return *more;
  }

  // Returns false so that Push and Give can store the error and end the transfer in one statement.
  bool Stop(Error e) {
    sink_failure_ = std::move(e);
    return false;
  }

  Error LineError(const Error& e) const { return WithPhase(Error(fmt::format("{} {}: {}", method_, Where(url_), e))); }

  // Sending a large body counts as activity for the idle time-out.
  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    // libcurl also calls this when nothing has moved, so just a changed count renews the idle
    // time.
    if (ulnow != self->uploaded_) {
      self->uploaded_ = ulnow;
      self->last_data_ = Clock::now();
    }
    // Any other value could abort the transfer.
    return 0;
  }

  Error WithPhase(Error e) const {
    // The payload tells the caller whether the failure came before or after the headers were
    // complete.
    return std::move(e).WithPayload(headers_done_ ? Phase::kReadingBody : Phase::kBeforeHeaders);
  }

  Error DoneError() const {
    // libcurl does not fill the buffer for every error; the general text for the code stands in
    // then.
    std::string detail = error_buf_[0] != '\0' ? std::string(error_buf_) : curl_easy_strerror(result_);
    long os_errno = 0;
    curl_easy_getinfo(slot_.easy, CURLINFO_OS_ERRNO, &os_errno);
    std::string resolver;
    // Limited to this error because ResolverWords does a second, blocking lookup.
    if (result_ == CURLE_COULDNT_RESOLVE_HOST) resolver = ResolverWords(url_);
    detail = WithSystemWords(std::move(detail), static_cast<int>(os_errno), resolver);
    ErrorKind kind = result_ == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kDeadlineExceeded : ErrorKind::kIO;
    return WithPhase(Error(fmt::format("{} {}: {}", method_, Where(url_), detail), kind));
  }

  // Moves the transfer on, waiting for the socket at most until the idle
  // time-out; fails on cancellation or time-out.
  Status Pump() {
    // Has to be reset before resuming: curl_easy_pause may call OnBody at once, and the first
    // piece is accepted above kHighWater just when this is zero.
    pump_bytes_ = 0;
    if (paused_) {
      // Cleared before the call, since OnBody may set it again during it.
      paused_ = false;
      curl_easy_pause(slot_.easy, CURLPAUSE_CONT);
    }
    int running = 0;
    curl_multi_perform(slot_.multi, &running);
    int queued = 0;
    // The multi handle carries this one transfer, so a finished message can belong to no other.
    while (CURLMsg* msg = curl_multi_info_read(slot_.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Comes before the cancellation check, so a transfer that has finished is reported as such
    // even if the context was cancelled meanwhile.
    if (done_) return Ok();
    if (ctx_.Done()) return Fail(WithPhase(ctx_.Err().error()));
    // Data may have arrived during perform; let the caller look first.
    if (received_ != seen_ || headers_done_ != seen_headers_) {
      // Remembers what the caller has been told about. If the next call brings nothing new, it
      // goes on to wait.
      seen_ = received_;
      seen_headers_ = headers_done_;
      return Ok();
    }
    auto idle_end = last_data_ + idle_timeout_;
    auto now = Clock::now();
    if (now >= idle_end) {
      if (!peer_.empty()) {
        // Rounds up to whole seconds: 1500 ms plus 999 ms is 2499 ms, reported as 2 s.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(idle_timeout_ + 999ms).count();
        return Fail(WithPhase(
            Error(fmt::format("no response from {} for {} s", peer_, secs), ErrorKind::kDeadlineExceeded)));
      }
      return Fail(WithPhase(Error(fmt::format("{} {}: no data received for {}", method_, Where(url_),
                                              FormatDuration(idle_timeout_)),
                                  ErrorKind::kDeadlineExceeded)));
    }
    // The cast drops fractions, so 0.4 ms left would become a wait of zero and the loop would
    // spin. The extra millisecond also carries the wait past the deadline.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(idle_end - now) + 1ms;
    // What a reader passed on so far reaches the page before this thread
    // waits for more.
    WakeHold::Flush();
    int numfds = 0;
    // Returns on socket activity, on a wake-up from the Waker or when the time is over. The cap
    // keeps a very long idle time-out within int.
    curl_multi_poll(slot_.multi, nullptr, 0, static_cast<int>(std::min<long long>(wait.count(), 1 << 30)),
                    &numfds);
    // A wake-up by cancellation brings no data, so the context is asked again right after the
    // wait.
    if (ctx_.Done()) return Fail(WithPhase(ctx_.Err().error()));
    return Ok();
  }

  Context ctx_;
  Slot slot_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t cancel_id_ = 0;
  std::string method_;
  std::string url_;
  std::string body_;
  std::chrono::milliseconds idle_timeout_;
  std::string peer_;
  curl_slist* header_list_ = nullptr;
  // libcurl writes its messages here, so the array has to live as long as the handle is in use.
  char error_buf_[CURL_ERROR_SIZE] = {};
  bool added_ = false;

  int status_ = 0;
  Headers headers_;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Last time a header line or body piece was accepted or the upload moved on; the idle time-out
  // is measured from it.
  Clock::time_point last_data_;
  curl_off_t uploaded_ = 0;

  LineBuffer lines_{kMaxLineBytes};
  // Body bytes accepted over the whole response; Pump compares it with seen_ to notice progress.
  std::size_t received_ = 0;
  // Body bytes buffered since the current Pump began.
  std::size_t pump_bytes_ = 0;
  bool paused_ = false;
  std::size_t seen_ = 0;
  bool seen_headers_ = false;

  // Set while ReadRuns hands the body over from OnBody.
  const RunSink* sink_ = nullptr;
  bool sink_stopped_ = false;
  std::optional<Error> sink_failure_;
  std::exception_ptr sink_thrown_;
};

}  // namespace

// The system error takes precedence over the resolver's words. The reason is added in brackets
// unless detail already contains it in any mix of case: "Could not connect" with "connection
// refused" becomes "Could not connect (connection refused)".
std::string WithSystemWords(std::string detail, int os_errno, std::string_view resolver_words) {
  std::string why = os_errno != 0 ? ErrnoWordsInSentence(os_errno) : std::string(resolver_words);
  if (why.empty()) return detail;
  std::string lower = detail;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string lower_why = why;
  std::transform(lower_why.begin(), lower_why.end(), lower_why.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find(lower_why) != std::string::npos) return detail;
  return fmt::format("{} ({})", detail, why);
}

// The general form, built on ReadLines, for a response that does not override it. The end of the
// body and a stop by the sink both return success.
Status Response::ReadRuns(const RunSink& sink) {
  for (;;) {
    auto run = ReadLines();
    if (!run) return Fail(std::move(run.error()));
    if (!*run) return Ok();
    auto more = sink(**run);
    if (!more) return Fail(std::move(more.error()));
    if (!*more) return Ok();
  }
}

// The first header of that name wins, whatever its case. An absent header and one with an empty
// value both give an empty string.
std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers()) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return {};
}

Result<std::unique_ptr<Response>> Client::Send(const Context& ctx, const Request& request) const {
  // A context that is already cancelled fails here, before a handle is taken from the pool.
  if (auto st = ctx.Err(); !st) return Fail(std::move(st.error()).WithPayload(Phase::kBeforeHeaders));
  auto resp = std::make_unique<CurlResponse>(ctx, request);
  // On failure the response is destroyed on return, which removes its cancel callback and gives
  // the handles back.
  if (auto st = resp->Start(request); !st) return Fail(st.error());
  return std::unique_ptr<Response>(std::move(resp));
}

}  // namespace tolvar::http
