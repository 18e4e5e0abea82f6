// The one service client of the process: the API transport, the device
// session and the local permission flags that the service calls work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/net/transport.hpp"
#include "win7-client/service/account_store.hpp"
#include "win7-client/service/client_records.hpp"
#include "win7-client/service/identity_state.hpp"

namespace velkoran::service {

// What admits a status report, read in one go so the three agree.
struct StatusAuthority {
  bool allowStatus = false;
  bool trusted = false;
  std::string coordinator;
};

// What admits a YouTube command, read in one go for the same reason.
struct YouTubeAuthority {
  bool allowYouTube = false;
  bool trusted = false;
  std::string coordinator;
  bool actionsPaused = false;
};

namespace message {
inline constexpr std::string_view kBadPath = "Недопустимый адрес операции";
inline constexpr std::string_view kNoSecureConnection =
    "Нет защищённого соединения с VELKORAN. Проверьте интернет, время и сертификаты Windows.";
inline constexpr std::string_view kBadResponseSize = "Слишком большой или неполный ответ сервера";
inline constexpr std::string_view kBadResponse = "Некорректный ответ сервера";
inline constexpr std::string_view kRefused = "Сервер отклонил запрос";
}  // namespace message

inline constexpr std::size_t kMaxResponseBytes = 8'388'608;

// A refusal by the service: its HTTP status and its own words.
Error apiError(int status, std::string message);

// Refuses a path that could leave the API: it must start with "api/" and hold
// no "#", "?", backslash or "..".
Status checkCallPath(std::string_view path);

// Reads a successful answer into the caller's target; absent when the caller
// wants nothing from the body.
using ResponseReader = std::function<Status(std::string_view body)>;

// The text under `key` of a JSON object; empty when the value is absent,
// not an object or not a text. Answers of the service are read this way.
std::string textOf(const json::Value& object, std::string_view key);

// The JSON text of a request body; invalid UTF-8 in a text becomes U+FFFD
// instead of failing the call.
std::string encodeBody(const json::Value& body);

template <class T>
ResponseReader readInto(T& target) {
  return [&target](std::string_view body) { return json::lenient(body, target); };
}

// What the client needs from the system besides the network: the time and
// the cryptographic random source (fakes in tests).
struct Platform {
  std::function<std::int64_t()> now;                      // Unix seconds
  std::function<std::string(std::size_t n)> randomBytes;  // stops the process on failure
};

class Client {
 public:
  Client(std::string base, std::unique_ptr<net::HttpExchange> http, Platform platform);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string Base;  // ends with a slash
  const Platform platform;

  // The records of the account store bound to the client; NoStore until one
  // is. Bound only on the window thread while no account operation runs (the
  // binder holds actionGuard, actionMu and identityMu).
  AccountStore& store() { return *store_; }
  void bindStore(std::unique_ptr<AccountStore> store) { store_ = std::move(store); }
  // The upkeep of the device identity; NoUpkeep until it is set at start-up.
  IdentityUpkeep& upkeep() { return *upkeep_; }
  void setUpkeep(std::unique_ptr<IdentityUpkeep> upkeep) { upkeep_ = std::move(upkeep); }

  // Locks, outermost first: the process-wide actionGuard, then actionMu (one
  // account operation at a time, held across its network calls), identityMu
  // (the identity and its persistence, also across the authority calls), then
  // mu (session and flags; held briefly, never across input or output).
  // Whoever holds one takes only locks later in this order.
  std::mutex actionMu;
  std::mutex identityMu;

  // The session's copy, under the read lock.
  Session session() const;
  // Replaces the session and resets the per-session flags; three empty texts
  // clear it. `actionsPaused` and the pending submission keep their values.
  void setSession(Session session);

  bool fullAI() const;
  void setFullAI(bool value);
  void statusGrant(bool value);
  bool trusted() const;
  void setTrusted(bool value);
  // The session from a remembered sign-in: unlike setSession, the local
  // permission flags stay as they are.
  void adoptSession(Session session, bool trusted);
  std::string currentCoordinator() const;
  void setCurrentCoordinator(std::string hostId);
  bool allowStatus() const;
  StatusAuthority statusAuthority() const;
  void youTubeGrant(bool value);
  bool allowYouTube() const;
  YouTubeAuthority youtubeAuthority() const;
  // One desktop or file category ("apps", "browser", "audio", "lock",
  // "files_read", "files_write") granted or withdrawn locally.
  void setDesktopGrant(const std::string& category, bool value);
  std::map<std::string, bool> desktopGrants() const;
  // Trusted, no action pause and the category granted, read in one go.
  bool desktopAllowed(const std::string& category) const;
  bool actionsPaused() const;
  // Held while an update is prepared or the window closes: no action starts.
  void pauseActions(bool value);
  std::optional<Pending> pendingCopy() const;
  void setPending(std::optional<Pending> pending);
  // Makes `pending` the pending submission unless one exists already, in one
  // step under the write lock; false when one exists.
  bool claimPending(Pending pending);
  // Another account's store became active: its session and pending record,
  // and every per-session flag reset, in one step.
  void replaceAccount(Session session, std::optional<Pending> pending);

  // The device identity; the caller holds identityMu.
  IdentityState& identity() { return identity_; }

  // The one function that performs an API request. With a body the method is
  // POST with that JSON text, without one GET.
  Status rawCall(std::string_view path, const std::optional<std::string>& body,
                 std::string_view token, const ResponseReader& read = nullptr);
  // rawCall with the current session's token, after the upkeep's ensureRemembered.
  Status call(std::string_view path, const std::optional<std::string>& body,
              const ResponseReader& read = nullptr);

 private:
  std::unique_ptr<net::HttpExchange> http_;
  std::unique_ptr<AccountStore> store_ = std::make_unique<NoStore>();
  std::unique_ptr<IdentityUpkeep> upkeep_ = std::make_unique<NoUpkeep>();
  IdentityState identity_;  // identityMu

  mutable std::shared_mutex mu_;
  Session session_;                            // mu_
  std::string currentCoordinator_;             // mu_
  bool trusted_ = false;                       // mu_
  bool allowStatus_ = false;                   // mu_
  bool allowYouTube_ = false;                  // mu_
  bool actionsPaused_ = false;                 // mu_
  bool fullAI_ = true;                         // mu_
  std::optional<Pending> pending_;             // mu_
  std::map<std::string, bool> desktopGrants_;  // mu_
};

}  // namespace velkoran::service
