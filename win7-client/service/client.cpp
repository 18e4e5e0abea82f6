#include "win7-client/service/client.hpp"

#include "build_settings.hpp"

namespace velkoran::service {

Error apiError(int status, std::string message) {
  return Error{ErrorKind::kService, std::move(message), status};
}

// Callers can't tell a missing value from an empty one: for `{"id":7}` the key "id" gives "", just
// as it does for `{}`.
std::string textOf(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string encodeBody(const json::Value& body) {
  // Indent -1 gives compact text on one line, and `false` keeps non-ASCII letters as UTF-8 instead
  // of escaping them.
  return body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// The prefix test alone would admit "api/../x", hence the search for "..", which also refuses a
// name such as "api/a..b". With "?" refused, parameters can't travel in the path.
Status checkCallPath(std::string_view path) {
  if (!path.starts_with("api/") || path.find_first_of("#?\\") != std::string_view::npos ||
      path.find("..") != std::string_view::npos)
    return fail(std::string(message::kBadPath));
  return {};
}

Client::Client(std::string base, std::unique_ptr<net::HttpExchange> http, Platform platform)
    : Base(std::move(base)), platform(std::move(platform)), http_(std::move(http)) {}

Session Client::session() const {
  std::shared_lock lock(mu_);
  return session_;
}

void Client::setSession(Session session) {
  std::unique_lock lock(mu_);
  session_ = std::move(session);
  // Reset under the same lock as the swap, so no reader can meet the new session together with the
  // trust or grants of the old one.
  trusted_ = false;
  allowStatus_ = false;
  allowYouTube_ = false;
  desktopGrants_.clear();
  // Unlike the permissions, this flag goes back to true, its initial value.
  fullAI_ = true;
  currentCoordinator_.clear();
}

bool Client::fullAI() const {
  std::shared_lock lock(mu_);
  return fullAI_;
}

void Client::setFullAI(bool value) {
  std::unique_lock lock(mu_);
  fullAI_ = value;
}

void Client::statusGrant(bool value) {
  std::unique_lock lock(mu_);
  allowStatus_ = value;
}

bool Client::trusted() const {
  std::shared_lock lock(mu_);
  return trusted_;
}

void Client::setTrusted(bool value) {
  std::unique_lock lock(mu_);
  trusted_ = value;
}

void Client::adoptSession(Session session, bool trusted) {
  std::unique_lock lock(mu_);
  session_ = std::move(session);
  trusted_ = trusted;
}

std::string Client::currentCoordinator() const {
  std::shared_lock lock(mu_);
  return currentCoordinator_;
}

void Client::setCurrentCoordinator(std::string hostId) {
  std::unique_lock lock(mu_);
  currentCoordinator_ = std::move(hostId);
}

bool Client::actionsPaused() const {
  std::shared_lock lock(mu_);
  return actionsPaused_;
}

void Client::pauseActions(bool value) {
  std::unique_lock lock(mu_);
  actionsPaused_ = value;
}

bool Client::allowStatus() const {
  std::shared_lock lock(mu_);
  return allowStatus_;
}

StatusAuthority Client::statusAuthority() const {
  std::shared_lock lock(mu_);
  return {allowStatus_, trusted_, currentCoordinator_};
}

void Client::youTubeGrant(bool value) {
  std::unique_lock lock(mu_);
  allowYouTube_ = value;
}

bool Client::allowYouTube() const {
  std::shared_lock lock(mu_);
  return allowYouTube_;
}

YouTubeAuthority Client::youtubeAuthority() const {
  std::shared_lock lock(mu_);
  return {allowYouTube_, trusted_, currentCoordinator_, actionsPaused_};
}

void Client::setDesktopGrant(const std::string& category, bool value) {
  std::unique_lock lock(mu_);
  desktopGrants_[category] = value;
}

// A category that was never set counts as withdrawn. The lookup uses `find`, since `operator[]`
// would insert an entry and can't be used on a const map.
bool Client::desktopAllowed(const std::string& category) const {
  std::shared_lock lock(mu_);
  const auto granted = desktopGrants_.find(category);
  return trusted_ && !actionsPaused_ && granted != desktopGrants_.end() && granted->second;
}

std::map<std::string, bool> Client::desktopGrants() const {
  std::shared_lock lock(mu_);
  return desktopGrants_;
}

std::optional<Pending> Client::pendingCopy() const {
  std::shared_lock lock(mu_);
  return pending_;
}

// Resets the same flags as `setSession` but also replaces the pending submission, where an empty
// optional clears it. `actionsPaused_` keeps its value here too.
void Client::replaceAccount(Session session, std::optional<Pending> pending) {
  std::unique_lock lock(mu_);
  session_ = std::move(session);
  pending_ = std::move(pending);
  allowStatus_ = false;
  allowYouTube_ = false;
  desktopGrants_.clear();
  fullAI_ = true;
  trusted_ = false;
  currentCoordinator_.clear();
}

void Client::setPending(std::optional<Pending> pending) {
  std::unique_lock lock(mu_);
  pending_ = std::move(pending);
}

// Test and store share one exclusive lock, so of two threads claiming at once only one gets true.
// `pendingCopy` followed by `setPending` would let both through.
bool Client::claimPending(Pending pending) {
  std::unique_lock lock(mu_);
  if (pending_) return false;
  pending_ = std::move(pending);
  return true;
}

Status Client::rawCall(std::string_view path, const std::optional<std::string>& body,
                       std::string_view token, const ResponseReader& read) {
  if (auto ok = checkCallPath(path); !ok) return ok;

  net::Request request;
  // Presence decides, not content: an empty string as the body still makes a POST.
  request.method = body ? "POST" : "GET";
  request.url = Base + std::string(path);
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("User-Agent", "VELKORAN/" + std::string(settings::kClientId));
  if (body) request.body = *body;

  auto response = http_->exchange(request, kMaxResponseBytes);
  // A failure in the body stage means that the answer was too large or broke off; any other stage
  // is reported as a missing secure connection.
  if (!response) {
    return fail(std::string(response.error().stage == net::FailureStage::kBody
                                ? message::kBadResponseSize
                                : message::kNoSecureConnection));
  }
  if (response->status >= 200 && response->status <= 299) {
    // The reader's own error is replaced by the general message. Without a reader the body is
    // ignored, so an empty 204 succeeds, while a JSON reader fails on it.
    if (read && !read(response->body)) return fail(std::string(message::kBadResponse));
    return {};
  }
  std::string detail;
  // With exceptions off, text that isn't JSON, such as an HTML error page, yields a discarded
  // value that is no object, and the general refusal text is used.
  const auto refusal = json::Value::parse(response->body, nullptr, false);
  if (refusal.is_object()) {
    const auto it = refusal.find("detail");
    if (it != refusal.end() && it->is_string()) detail = it->get<std::string>();
  }
  return std::unexpected(
      apiError(response->status, detail.empty() ? std::string(message::kRefused) : detail));
}

Status Client::call(std::string_view path, const std::optional<std::string>& body,
                    const ResponseReader& read) {
  if (auto ok = upkeep_->ensureRemembered(); !ok) return ok;
  return rawCall(path, body, session().token, read);
}

}  // namespace velkoran::service
