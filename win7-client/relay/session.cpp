// One relay session: the handshake that proves this device, then commands
// answered one after another in arrival order, with a keep-alive task beside.
#include <condition_variable>
#include <thread>

#include "win7-client/identity/remembered_signin.hpp"
#include "win7-client/relay/frames.hpp"
#include "win7-client/relay/node.hpp"
#include "win7-client/relay/status.hpp"
#include "win7-client/relay/desktop.hpp"
#include "win7-client/relay/youtube.hpp"

namespace velkoran::relay {
namespace {

using Clock = std::chrono::steady_clock;

namespace said {
inline constexpr std::string_view kCheckingDesktop = "Проверка подписанной команды";
inline constexpr std::string_view kCheckingYouTube = "Проверка команды YouTube";
inline constexpr std::string_view kCheckingStatus = "Проверка состояния Win7";
}  // namespace said

// An empty token counts as a change, so signing out ends the session even when the device id
// stays; a new token for the same device does not.
bool sameDevice(const service::Session& now, const std::string& deviceId) {
  return now.deviceId == deviceId && !now.token.empty();
}

// Pings and snapshots every period while the session's device stays signed
// in; closes the connection when it changes or the application stops, which
// ends the session's waiting read.
class KeepAlive {
 public:
  KeepAlive(const Node& node, net::WebSocket& socket, FrameWriter& writer, base::StopSignal& stop,
            std::string deviceId)
      : node_(node), socket_(socket), writer_(writer), deviceId_(std::move(deviceId)), stop_(stop) {
    // The hook only flags: closing happens on the task, outside the signal's lock.
    hook_ = stop_.onClose([this] { wake(&stopped_); });
    thread_ = std::thread([this] { run(); });
  }
  // The order matters. The flag lets the task leave its wait, the join ensures it no longer uses
  // the members, and the hook, which captures this object, is removed before those members are
  // destroyed.
  ~KeepAlive() {
    wake(&done_);
    thread_.join();
    stop_.removeHook(hook_);
  }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

 private:
  // The flag changes under the mutex so that the task cannot test it, miss the notification and
  // then sleep until the next tick.
  void wake(bool* flag) {
    std::lock_guard lock(mu_);
    *flag = true;
    cv_.notify_all();
  }

  void run() {
    // With a 15 s period, a tick at 15 s moves the next one to 30 s. If its writes end at 50 s,
    // the wait returns at once, the next tick moves through 45 to 60, and one ping goes out
    // instead of two.
    auto next = Clock::now() + node_.timings.keepAlive;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, next, [this] { return done_ || stopped_; });
        // Tested before the stop flag: when the session itself is ending, its caller closes the
        // socket, and this task only has to leave.
        if (done_) return;
        if (stopped_) return socket_.close();
      }
      // As with a ticker, the ticks that passed during a slow write collapse
      // into this one, and the next keeps the period's phase.
      for (const auto now = Clock::now(); next <= now;) next += node_.timings.keepAlive;
      // The checks run left to right, so after a device change nothing more is sent, and after a
      // failed ping no snapshot is tried.
      if (!sameDevice(node_.Client.session(), deviceId_) ||
          !writer_.send({{"type", "ping"}}) || !writer_.send(snapshotFrame(node_)))
        return socket_.close();
    }
  }

  const Node& node_;
  net::WebSocket& socket_;
  FrameWriter& writer_;
  const std::string deviceId_;
  base::StopSignal& stop_;
  int hook_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool stopped_ = false;
  std::thread thread_;  // last: it starts once everything above exists
};

// Runs on the thread that called serveOnce and handles one command fully before reading the next.
// Replies share the writer with the keep-alive task, so pings may appear between the accepted and
// the final frame of a job.
class Session {
 public:
  Session(Node& node, net::WebSocket& socket, FrameWriter& writer, std::string deviceId)
      : node_(node), socket_(socket), writer_(writer), deviceId_(std::move(deviceId)) {}

  // `deadline` is the one set when the connection opened.
  Status serve(net::Deadline deadline) {
    for (;;) {
      auto frame = readFrame(socket_, deadline);
      if (!frame) return std::unexpected(frame.error());
      // Each JSON object received renews the read time, including frames that are skipped below; a
      // peer that stays silent for the whole period ends the session.
      deadline = Clock::now() + node_.timings.read;
      // Checked after the read, which may have waited long, so a command that arrives once the
      // device has changed is not carried out.
      if (!sameDevice(node_.Client.session(), deviceId_))
        return fail(std::string(message::kSessionChanged));
      const std::string jobId = jobIdOf(*frame);
      if (frameType(*frame) != "command" || jobId.empty()) continue;
      // An error from here means the connection can no longer be used. A refused or failed action
      // is reported in a job_state frame instead, and the loop continues if that frame was
      // written.
      if (auto ok = handle(*frame, jobId); !ok) return ok;
    }
  }

 private:
  Status handle(const json::Value& frame, const std::string& jobId) {
    const json::Value text = commandText(frame);
    const std::string action = service::textOf(text, "action");
    if (service::textOf(text, "kind") == "desktop-command") {
      // The action runs only if this frame was written; otherwise the session ends with the
      // command untouched.
      if (auto ok = writer_.send(jobState(jobId, "accepted", said::kCheckingDesktop)); !ok) return ok;
      auto record = runDesktop(node_, frame);
      if (!record) return writer_.send(jobState(jobId, "failed", record.error().text));
      json::Value result = actionResultFrame(jobId, *record);
      if (action.starts_with("file.")) result["response_kind"] = "win7-file-v1";
      return writer_.send(result);
    }
    if (action == "youtube.open") {
      if (auto ok = writer_.send(jobState(jobId, "accepted", said::kCheckingYouTube)); !ok) return ok;
      auto record = runYouTube(node_, frame);
      if (!record) return writer_.send(jobState(jobId, "failed", record.error().text));
      return writer_.send(actionResultFrame(jobId, *record));
    }
    // Whatever is neither a desktop command nor youtube.open lands here, unknown actions included,
    // and the admission check decides whether it is answered.
    return status(frame, jobId);
  }

  Status status(const json::Value& frame, const std::string& jobId) {
    // Admission comes before the accepted frame, so a refused status request gets a single failed
    // frame, unlike the actions above, which are accepted first.
    if (auto admitted = admitStatus(node_.Client, frame); !admitted)
      return writer_.send(jobState(jobId, "failed", admitted.error().text));
    if (auto ok = writer_.send(jobState(jobId, "accepted", said::kCheckingStatus)); !ok) return ok;
    auto report = statusReport(node_, deviceId_, service::textOf(frame, "command_id"));
    if (!report) {
      // The journal failed, not the connection: the session goes on.
      (void)writer_.send(jobState(jobId, "failed", report.error().text));
      return {};
    }
    auto detail = json::canonical(*report);
    if (!detail) return writer_.send(jobState(jobId, "failed", detail.error().text));
    return writer_.send(jobState(jobId, "completed", *detail));
  }

  Node& node_;
  net::WebSocket& socket_;
  FrameWriter& writer_;
  const std::string deviceId_;
};

// The handshake: hello, an optional challenge answered with a proof, and a
// ready frame naming this device.
Status handshake(Node& node, FrameWriter& writer, net::WebSocket& socket,
                 const service::Session& session, net::Deadline deadline) {
  // The token goes out first, before anything is read. Both reads below share one deadline, so a
  // challenge does not extend the time allowed.
  if (auto ok = writer.send({{"token", session.token}}); !ok) return ok;
  auto frame = readFrame(socket, deadline);
  if (!frame) return fail(std::string(message::kNotAccepted));
  if (frameType(*frame) == "remembered_challenge") {
    // A missing context, or one that is not an object, becomes an empty object, leaving the
    // signing step to accept or refuse it.
    const auto context = frame->find("context");
    const json::Value table =
        context != frame->end() && context->is_object() ? *context : json::Value::object();
    auto proof = identity::signBridge(node.Client, table, session.token);
    if (!proof) return std::unexpected(proof.error());
    const json::Value answer = {{"type", "remembered_proof"},
                                {"proof", {{"body", proof->body}, {"signature", proof->signature}}}};
    if (auto ok = writer.send(answer); !ok) return ok;
    // Only one challenge is answered: a second one in this place is not a ready frame and fails
    // the check below.
    frame = readFrame(socket, deadline);
    if (!frame) return std::unexpected(frame.error());
  }
  // A ready frame naming another device is refused, so commands are not served under an identity
  // other than the signed-in one.
  if (frameType(*frame) != "ready" || service::textOf(*frame, "device_id") != session.deviceId)
    return fail(std::string(message::kNotAccepted));
  return {};
}

}  // namespace

json::Value actionResultFrame(const std::string& jobId, const json::Value& record) {
  const std::string state = service::textOf(record, "state");
  // A record still at "attempted" does not tell how the action ended, so it is reported as unknown
  // rather than as success or failure. States other than these two are reported as completed.
  const std::string_view reported = state == "failed"      ? "failed"
                                    : state == "attempted" ? "unknown"
                                                           : "completed";
  auto detail = json::canonical(record);
  return jobState(jobId, reported, detail ? *detail : std::string());
}

Status Node::serveOnce(base::StopSignal& stop) {
  if (!Client.trusted()) return fail(std::string(message::kNotTrusted));
  if (auto ok = identity::ensureRemembered(Client); !ok) return ok;
  // A copy taken once: the token sent in the handshake and the device id checked later come from
  // the same sign-in, even if the client's session changes meanwhile.
  const service::Session session = Client.session();
  auto address = wsURL(Client);
  if (!address) return std::unexpected(address.error());

  auto socket = dialer.dial(*address, kMaxRelayMessage, Clock::now() + timings.dial);
  if (!socket) return fail(std::string(message::kConnectionUnavailable));
  // Counted from the open connection and not from the dial; this one deadline covers the handshake
  // and the wait for the first frame after it.
  const net::Deadline readDeadline = Clock::now() + timings.read;
  // Closed first on every way out, so that a write under way ends at once.
  struct Closer {
    net::WebSocket& socket;
    ~Closer() { socket.close(); }
  };
  FrameWriter writer(**socket, timings.write);

  if (auto ok = handshake(*this, writer, **socket, session, readDeadline); !ok) return ok;
  // Sent before the keep-alive task exists, so the first frame after the handshake is this
  // snapshot and not a ping.
  if (auto ok = writer.send(snapshotFrame(*this)); !ok) return ok;

  // Locals are destroyed in reverse order: the closer shuts the socket, this destructor joins the
  // task, and only then do the writer and the socket it uses go away.
  KeepAlive keepAlive(*this, **socket, writer, stop, session.deviceId);
  Closer closer{**socket};
  return Session(*this, **socket, writer, session.deviceId).serve(readDeadline);
}

void runNodeLoop(Node& node, base::StopSignal& stop, std::chrono::milliseconds pause) {
  while (!stop.closed()) {
    (void)node.serveOnce(stop);
    // The pause follows failures that return at once too, such as an untrusted client, so the loop
    // does not spin; a stop signal cuts it short.
    if (stop.waitFor(pause)) return;
  }
}

}  // namespace velkoran::relay
