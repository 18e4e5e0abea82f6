/*
 * Runs the remembered sign-in against a scripted service and in-memory saves instead of a network
 * and a disk. A test queues one handler per expected request, in order, then starts or resumes a
 * sign-in; the exchange records each request together with the phase that the last successful save
 * held at that moment. Handlers build their answers when the request arrives, because the request
 * id, key hash and proof do not exist earlier. Opening a new client over the same saves plays a
 * restart. The checks then compare request paths, phases in memory and in the last save, and the
 * proofs seen in both places.
 */
#include "win7-client/identity/remembered_signin.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "security/core/crypto/aes_gcm.hpp"
#include "win7-client/identity/upkeep.hpp"
#include "win7-client/service/fake_account_store_test.hpp"
#include "win7-client/service/scripted_exchange_test.hpp"

namespace velkoran::identity {
namespace {

using Answer = std::expected<net::Response, net::Failure>;
using Handler = std::function<Answer(const net::Request&)>;

using service::kNow;
// Ends with a slash: recorded paths are cut at this length and so begin with "api/", and the
// context's audience must equal this text to the last character.
constexpr std::string_view kBase = "https://svc.example/mirvesta/";
// Looked for in the text of the saved records, so no other fixture value may contain it.
constexpr std::string_view kPassword = "correct-horse-battery";

// AES-256-GCM seal as the service does it: nonce || ciphertext || tag.
std::string seal(std::string_view key, std::string_view plain, std::string_view aad,
                 std::string nonce = std::string(12, '\x07')) {
  // The sealed text grows by a 12-byte nonce in front and a 16-byte tag behind, so even an empty
  // plaintext gives 28 bytes. The result cases below rely on that minimum.
  const auto sealed = protocol::crypto::sealAes256Gcm(key, nonce, plain, aad);
  EXPECT_TRUE(sealed);
  // A failed seal has already marked the test as failed; the bare nonce is returned so that the
  // function can still end normally.
  return nonce + sealed.value_or("");
}

// An answered request with status 200; the body is whatever the test wants the client to parse.
Answer ok(const json::Value& body) {
  return net::Response{200, body.dump()};
}
// An HTTP refusal. Its detail comes back as the error text, so "refused here" in an expectation
// tells a refusal by the service from a message made on the device.
Answer refused(int status) { return net::Response{status, R"({"detail":"refused here"})"}; }
// No answer at all: the client cannot tell whether the service acted on the request, which is what
// the "sent" phase has to cope with.
Answer lost() { return std::unexpected(net::Failure{net::FailureStage::kConnection, "reset"}); }

// One request as the fake service saw it, with what the store held then.
struct Seen {
  std::string path;
  // Null when the request had no body, so checks for a key test is_object() first.
  json::Value body;
  // Empty when the request carried no Authorization header.
  std::string bearer;
  std::string phaseOnDisk;  // "none" when no sign-in was pending in the last save
};

// Answers from a script; outlives the clients of a test so that a "crash"
// can be followed by a new client on the same service.
struct Script {
  // Taken from the front, one per request; the order of queuing is the order of requests the test
  // demands.
  std::deque<Handler> handlers;
  std::vector<Seen> seen;
  // A callable, not a text, so that it is evaluated at the moment of each request. It has to be
  // carried over whenever a test resets the script, because the exchange calls it unconditionally.
  std::function<std::string()> phaseOnDisk;
};

class Forwarder : public net::HttpExchange {
 public:
  explicit Forwarder(Script& script) : script_(script) {}
  Answer exchange(const net::Request& request, std::size_t) override {
    Seen s;
    // Relies on the address beginning with kBase; the rest is the path the tests compare.
    s.path = request.url.substr(kBase.size());
    s.body = request.body.empty() ? json::Value() : json::Value::parse(request.body);
    // The 7 characters dropped are "Bearer " with its space.
    for (const auto& [k, v] : request.headers)
      if (k == "Authorization") s.bearer = v.substr(7);
    // Read before the handler runs, so it shows what had been saved when the request left, not
    // what the answer led to.
    s.phaseOnDisk = script_.phaseOnDisk();
    script_.seen.push_back(s);
    // The request is already recorded here, so one too many also shows up in the list of paths.
    // The failure is noted without stopping, and the client gets a lost connection instead of a
    // call on an empty queue.
    if (script_.handlers.empty()) {
      ADD_FAILURE() << "unexpected request " << s.path;
      return lost();
    }
    // Moved out and removed before the call, so the handler runs from a local copy and is used up
    // even if it answers with a failure.
    auto handler = std::move(script_.handlers.front());
    script_.handlers.pop_front();
    return handler(request);
  }

 private:
  Script& script_;  // we don't own it
};

// Public: table cases script the fixture through a reference to it.
class RememberTest : public ::testing::Test {
 public:
  RememberTest() {
    // Looks at the last successful save alone. "none" covers both no save yet and a save without a
    // pending sign-in; "?" would expose a pending record that has no phase.
    script_.phaseOnDisk = [this] {
      if (saved_.empty() || saved_.back().pending.is_null()) return std::string("none");
      return saved_.back().pending.value("phase", std::string("?"));
    };
    open();
  }

  // A new client, as after a restart: it sees only what was saved.
  void open() {
    // Replaces the previous client while script, saves and clock live on in the fixture. The
    // random source also carries on, so a restart does not draw the same bytes again.
    client_ = std::make_unique<service::Client>(
        std::string(kBase), std::make_unique<Forwarder>(script_),
        service::Platform{[this] { return now_; },
                       [this](std::size_t n) {
                         std::string out(n, '\0');
                         // Predictable bytes: 37, 74, 111 and so on, reduced to 8 bits, so the
                         // seventh is 259 - 256 = 3. As 37 is odd, 256 draws pass before the
                         // sequence repeats.
                         for (auto& c : out) c = static_cast<char>(++counter_ * 37);
                         return out;
                       }});
    // The store belongs to the client just made, so the pointer from an earlier open() must not be
    // kept.
    store_ = &service::bindFakeStore(*client_);
    // A refused save returns before anything is recorded, so the "disk" keeps the previous state,
    // as after a failed write. Setting this callback to null is how tests take the identity store
    // away.
    store_->onSaveIdentity = [this](const service::IdentityState& state) -> Status {
      if (failSave_ && failSave_(state)) return fail("disk full");
      texts_.push_back(json::canonical(state).value());
      saved_.push_back(state);
      return {};
    };
    store_->onSaveSession = [this](const service::Session& s) -> Status {
      sessions_.push_back(s);
      return {};
    };
    // After saved_ has been cleared nothing is restored, and the client starts as a new profile
    // without a seed or a bound network.
    if (!saved_.empty()) client_->identity() = saved_.back();
    if (!sessions_.empty()) client_->setSession(sessions_.back());
    // Needed for ensure() and for the client's own authenticated calls, which go through this
    // object before they send.
    client_->setUpkeep(std::make_unique<DeviceUpkeep>(*client_));
  }

  // Takes identityMu because rememberStart expects its caller to hold it; a test must not hold it
  // already. User and password are filled in for "login" alone.
  Status start(std::string_view purpose) {
    std::lock_guard lock(client_->identityMu);
    return rememberStart(*client_, purpose, purpose == "login" ? "alice" : "",
                         purpose == "login" ? kPassword : "", "Win7 · DESK");
  }

  // A session from a plain login on device dev-1.
  void plainSession() { client_->setSession({"plain-tok", "dev-1", "alice"}); }
  // A remembered session of dev-1 in net-1 ending at `expires`.
  void rememberedSession(std::int64_t expires) {
    // Sets the state in memory without a save; it reaches saved_ with the next save of the whole
    // identity record. The network makes the profile bound, so a context naming another one is
    // refused.
    client_->identity().network = "net-1";
    client_->identity().session = json::Value{{"token", "tok-1"},
                                              {"refresh_token", "rt-1"},
                                              {"access_expires", static_cast<double>(expires)},
                                              {"device", {{"id", "dev-1"}, {"trusted", true}}},
                                              {"network_id", "net-1"},
                                              {"username", "alice"},
                                              {"remembered", true}};
    client_->setSession({"tok-1", "dev-1", "alice"});
  }
  // Brings the client into the state the purpose starts from. For "refresh" the token ends in 30
  // seconds, well inside the 90-second renewal window; "login" needs nothing.
  void prepare(std::string_view purpose) {
    if (purpose == "bind") plainSession();
    if (purpose == "refresh") rememberedSession(now_ + 30);
  }

  // The service's begin answer for the request it got, with changes.
  void answerBegin(json::Value changes = json::Value::object()) {
    // The changes are captured by value because the handler runs after this method has returned.
    script_.handlers.push_back([this, changes](const net::Request& r) {
      const json::Value req = json::Value::parse(r.body);
      // The purpose is cut from the path: "api/auth/remembered/" takes 20 characters and "/begin"
      // another 6. For the 31-character login path that leaves 31 - 26 = 5 characters from
      // position 20, "login".
      const std::string path = r.url.substr(kBase.size());
      // Echoes the request's own id, key and hash, which the device compares before signing. A
      // login names no device and is given dev-1; bind and refresh get back the one they sent. The
      // 60-second lifetime is the longest that is accepted.
      json::Value context{{"kind", "remembered-session"},
                          {"version", 1},
                          {"purpose", path.substr(20, path.size() - 26)},
                          {"audience", std::string(kBase)},
                          {"request_id", req["request_id"]},
                          {"public_key", req["public_key"]},
                          {"result_key_hash", req["result_key_hash"]},
                          {"device", req.value("device_id", std::string("dev-1"))},
                          {"network", "net-1"},
                          {"issued", now_},
                          {"expires", now_ + 60},
                          {"extra", {{"note", "kept and signed"}}}};
      // Applied last and key by key, so a case can spoil one field and leave the others valid.
      context.update(changes);
      return ok({{"context", context}});
    });
  }

  // The service's finish or result answer, sealed for the pending sign-in.
  json::Value session(json::Value changes = json::Value::object()) {
    // Device and network come from the pending sign-in, so this works only while one exists. The
    // handlers therefore call it when the request arrives, not when they are queued.
    const json::Value& p = client_->identity().pending;
    json::Value s{{"token", "tok-2"},
                  {"refresh_token", "rt-2"},
                  {"access_expires", now_ + 3600},
                  {"device", {{"id", p["target"]}, {"name", "Win7 · DESK"}, {"trusted", true}}},
                  {"network_id", p["network"]},
                  {"username", "alice"},
                  {"remembered", true},
                  {"authority_changed", false}};
    // The second argument merges nested tables: changing the device's id and trust keeps its name.
    // A change that is not a table, such as a text for "device", replaces the whole value.
    s.update(changes, true);
    return s;
  }
  void answerSealed(json::Value sessionChanges = json::Value::object(),
                    json::Value answerChanges = json::Value::object(),
                    std::function<std::string(std::string)> plainText = nullptr) {
    // Runs inside the client's request, while the sign-in on this thread holds identityMu, so the
    // pending record is read without locking again.
    script_.handlers.push_back([=, this](const net::Request&) {
      const json::Value& p = client_->identity().pending;
      const std::string key = protocol::decodeRaw(p["result_key"].get<std::string>()).value();
      // The associated data joins request id and proof hash with a bar. A result sealed for
      // another request or another proof therefore fails to open even under the right key.
      const std::string aad =
          p["request"]["request_id"].get<std::string>() + "|" + p["proof_hash"].get<std::string>();
      std::string plain = session(sessionChanges).dump();
      // Changed before sealing, so bad content still carries a good tag and gets past decryption
      // to the checks behind it.
      if (plainText) plain = plainText(plain);
      json::Value answer{{"device_id", p["target"]},
                         {"proof_hash", p["proof_hash"]},
                         {"encrypted_result", protocol::encodeRaw(seal(key, plain, aad))}};
      // Changes the outer answer after sealing. The test tables write {} for no change, which is a
      // null value, and update() would throw on that.
      if (answerChanges.is_object()) answer.update(answerChanges);
      return ok(answer);
    });
  }
  // For answers that need nothing from the request; they are fixed when queued.
  void answer(Answer a) {
    script_.handlers.push_back([a](const net::Request&) { return a; });
  }
  void answerAck() { answer(ok(json::Value::object())); }

  // Takes the same way in as an authenticated call. It locks identityMu itself, so it must not be
  // called with the lock held.
  Status ensure() { return client_->upkeep().ensureRemembered(); }
  // The phase in memory. Tests compare it with phaseOnDisk() to show that memory and the last save
  // agree after a failure.
  std::string phase() const {
    const json::Value& p = client_->identity().pending;
    return p.is_null() ? "none" : p.value("phase", std::string("?"));
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& s : script_.seen) out.push_back(s.path);
    return out;
  }
  // Every proof the device ever produced, from the store and the wire.
  std::set<std::string> proofs() const {
    // A set of texts: the same proof found in several saves and requests counts once, so a size of
    // 1 means that no second proof appeared anywhere.
    std::set<std::string> out;
    for (const auto& s : saved_)
      if (s.pending.is_object() && s.pending.contains("proof")) out.insert(s.pending["proof"].dump());
    for (const auto& s : script_.seen)
      if (s.body.is_object() && s.body.contains("proof")) out.insert(s.body["proof"].dump());
    return out;
  }
  // Gives success a text too, so one comparison covers both outcomes and prints the reason when it
  // fails.
  static std::string text(const Status& s) { return s ? "ok" : s.error().text; }

  // The clock stands still during a test; expiry is tested by placing the times of tokens and
  // contexts around it.
  std::int64_t now_ = kNow;
  int counter_ = 0;
  Script script_;
  // Successful saves in order; the last one is what a restart finds.
  std::vector<service::IdentityState> saved_;
  // The same saves as text. Cases that clear saved_ leave this alone, so the password search also
  // covers the earlier cases of a test.
  std::vector<std::string> texts_;
  std::vector<service::Session> sessions_;
  // Returns true for a state whose save should fail; empty means that saves succeed.
  std::function<bool(const service::IdentityState&)> failSave_;
  // Declared after script_ and so destroyed before it, because the client's exchange holds a
  // reference to the script.
  std::unique_ptr<service::Client> client_;
  service::FakeStore* store_ = nullptr;  // the client's
};

TEST_F(RememberTest, DeviceKeyIsMadeOnceSavedFirstAndNeverReplaced) {
  std::lock_guard lock(client_->identityMu);
  // With every save failing, the new seed must not stay in memory either: a key in use but not on
  // disk would be lost at the next restart.
  failSave_ = [](const service::IdentityState&) { return true; };
  EXPECT_EQ(identityKey(*client_).error().text, "disk full");
  EXPECT_EQ(client_->identity().seed, "");

  failSave_ = nullptr;
  const auto key = identityKey(*client_);
  ASSERT_TRUE(key);
  ASSERT_EQ(key->size(), 64u);
  // One save for two uses: the second call must return the stored key, not make another. The seed
  // is the first half of the 64 bytes and the public key the second.
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0].seed, protocol::encode(key->substr(0, 32)));
  EXPECT_EQ(identityKey(*client_).value(), *key);
  EXPECT_EQ(publicIdentity(*client_).value(), protocol::encode(key->substr(32)));
  EXPECT_EQ(saved_.size(), 1u);

  // "AAAA" is valid base64 but decodes to 3 bytes instead of 32, and the second is no base64 at
  // all. The empty text means no seed yet, which without a store ends in kNoKeyStore because a new
  // key could not be kept.
  for (const char* damaged : {"AAAA", "not base64!", ""}) {
    client_->identity().seed = damaged;
    store_->onSaveIdentity = nullptr;
    const auto again = identityKey(*client_);
    ASSERT_FALSE(again) << damaged;
    EXPECT_EQ(again.error().text,
              *damaged ? message::kDamagedKey : message::kNoKeyStore) << damaged;
    EXPECT_EQ(client_->identity().seed, damaged);
  }
  // 48 bytes are 16 groups of three, each giving 4 characters, so 64 without padding.
  EXPECT_EQ(rawRandom(*client_, 48).size(), 64u);
}

TEST_F(RememberTest, LoginWritesEveryPhaseBeforeTheNextRequest) {
  // Set before the sign-in and expected to show in allowStatus() still once the new session is
  // adopted.
  client_->statusGrant(true);
  answerBegin();
  answerSealed();
  answerAck();
  ASSERT_EQ(text(start("login")), "ok");

  ASSERT_EQ(paths(), (std::vector<std::string>{"api/auth/remembered/login/begin",
                                               "api/auth/remembered/finish",
                                               "api/auth/remembered/ack"}));
  // Each request leaves only after its phase is on disk. Were "sent" written after the finish
  // request, a crash in between would hide that the service may already have acted.
  EXPECT_EQ(script_.seen[0].phaseOnDisk, "begin");
  EXPECT_EQ(script_.seen[1].phaseOnDisk, "sent");
  EXPECT_EQ(script_.seen[2].phaseOnDisk, "adopted");
  std::vector<std::string> phases;
  for (const auto& s : saved_)
    phases.push_back(s.pending.is_null() ? "none" : s.pending["phase"].get<std::string>());
  // The first "none" is the save of the new device key, before any sign-in is pending. "prepared"
  // has no request of its own, and the last "none" is the record being cleared after the ack.
  EXPECT_EQ(phases,
            (std::vector<std::string>{"none", "begin", "prepared", "sent", "adopted", "none"}));

  // The begin request.
  const json::Value& begin = script_.seen[0].body;
  const std::string requestId = begin["request_id"];
  EXPECT_EQ(requestId.substr(0, 14), "win7-remember-");
  // The prefix has 14 characters; the 48 hex digits after it stand for 24 bytes.
  EXPECT_EQ(requestId.size(), 14u + 48u);
  EXPECT_EQ(requestId.find_first_not_of("0123456789abcdef", 14), std::string::npos);
  EXPECT_EQ(begin["auth_secret"].get<std::string>().size(), 64u);
  EXPECT_EQ(begin["device_kind"], "host");
  EXPECT_EQ(begin["device_name"], "Win7 · DESK");
  EXPECT_EQ(begin["username"], "alice");
  EXPECT_EQ(begin["password"], kPassword);
  // The device is not known yet on a login; the service names it in the context.
  EXPECT_FALSE(begin.contains("device_id"));
  EXPECT_EQ(script_.seen[0].bearer, "");
  // The begin request carried the hash of this key alone. The key itself travels with the finish
  // request, where it can be checked against that hash and used to seal the result.
  const std::string key =
      protocol::decodeRaw(script_.seen[1].body["result_key"].get<std::string>()).value();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(begin["result_key_hash"], protocol::hash(key));
  {
    // Held for this one call, since publicIdentity expects the lock and start() takes it itself.
    std::lock_guard lock(client_->identityMu);
    EXPECT_EQ(begin["public_key"], publicIdentity(*client_).value());
  }

  // The proof covers the canonical text of the whole context, extra keys included.
  const json::Value& proof = script_.seen[1].body["proof"];
  // The signature covers the decoded bytes of the body, whereas the proof hash in the ack is taken
  // over the two base64 texts joined by a dot.
  const std::string body = protocol::decode(proof["body"].get<std::string>()).value();
  EXPECT_NE(body.find(R"("extra":{"note":"kept and signed"})"), std::string::npos);
  EXPECT_TRUE(protocol::verifyEd25519(
      protocol::decode(begin["public_key"].get<std::string>()).value(), body,
      protocol::decode(proof["signature"].get<std::string>()).value()));
  EXPECT_EQ(script_.seen[2].body,
            (json::Value{{"request_id", requestId},
                         {"auth_secret", begin["auth_secret"]},
                         {"proof_hash", protocol::hash(proof["body"].get<std::string>() + "." +
                                                       proof["signature"].get<std::string>())}}));

  // Adopted: store, memory and flags.
  EXPECT_EQ(client_->identity().network, "net-1");
  EXPECT_EQ(client_->identity().session["token"], "tok-2");
  EXPECT_TRUE(client_->identity().pending.is_null());
  EXPECT_EQ(sessions_, (std::vector<service::Session>{{"tok-2", "dev-1", "alice"}}));
  EXPECT_EQ(client_->session(), (service::Session{"tok-2", "dev-1", "alice"}));
  EXPECT_TRUE(client_->trusted());
  EXPECT_TRUE(client_->allowStatus());
  // Covers the failed or unfinished phases too, since each save of the sign-in left its text here.
  for (const auto& t : texts_) EXPECT_EQ(t.find(kPassword), std::string::npos) << t;
}

// A failure after each phase, then a restart: the sign-in continues from what
// was saved, asks for the result instead of finishing twice, and the one
// proof signed is the only proof that ever exists.
TEST_F(RememberTest, ResumesAfterACrashInEachPhaseWithOneProof) {
  struct Case {
    const char* name;
    std::function<void(RememberTest&)> interrupt;  // scripts the first run
    const char* phaseSaved;
    std::vector<std::string> resumed;  // request paths after the restart
  };
  const std::string R = "api/auth/remembered/";
  // The saved phase decides where a restart goes on: "begin" repeats the request, "prepared" sends
  // the finish, and "sent" or "adopted" asks for the result first, because the service may have
  // acted already.
  const Case cases[] = {
      {"begin lost", [](RememberTest& t) { t.answer(lost()); }, "begin",
       {R + "refresh/begin", R + "finish", R + "ack"}},
      {"crash before sent is written",
       [](RememberTest& t) {
         t.answerBegin();
         // Refuses the one save that must come before the finish request. The finish is then not
         // sent, and the disk stays at "prepared".
         t.failSave_ = [](const service::IdentityState& s) {
           return s.pending.is_object() && s.pending.value("phase", "") == "sent";
         };
       },
       "prepared", {R + "finish", R + "ack"}},
      {"finish lost", [](RememberTest& t) { t.answerBegin(); t.answer(lost()); }, "sent",
       {R + "result", R + "ack"}},
      {"finish answer lost after the service acted",
       [](RememberTest& t) { t.answerBegin(); t.answer(refused(502)); }, "sent",
       {R + "result", R + "ack"}},
      {"ack lost",
       [](RememberTest& t) { t.answerBegin(); t.answerSealed(); t.answer(lost()); }, "adopted",
       {R + "result", R + "ack"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so the exchange of the client still open keeps a valid reference. The
    // phase callable is passed along because a default one would be empty.
    script_ = Script{{}, {}, script_.phaseOnDisk};
    saved_.clear();
    sessions_.clear();
    failSave_ = nullptr;
    open();
    rememberedSession(now_ + 30);
    c.interrupt(*this);
    EXPECT_FALSE(ensure());
    failSave_ = nullptr;
    ASSERT_EQ(script_.phaseOnDisk(), c.phaseSaved);
    // Empty when the begin answer was lost, as nothing could be signed yet; that case is held to
    // the total of one proof further down.
    const auto proofsBefore = proofs();
    const auto firstRun = script_.seen.size();

    // Unless the sign-in had reached "adopted", no session was saved and the new client has no
    // token. The pending record alone must be enough to continue.
    open();  // restart from the store
    EXPECT_EQ(phase(), c.phaseSaved);
    for (const auto& path : c.resumed) {
      if (path.ends_with("begin")) {
        answerBegin();
      } else if (path.ends_with("ack")) {
        answerAck();
      } else if (std::string(c.phaseSaved) == "adopted") {
        // Already decrypted: the stored session is used, whatever comes back.
        answer(ok({{"device_id", "x"}, {"proof_hash", "y"}, {"encrypted_result", "!"}}));
      } else {
        answerSealed();
      }
    }
    ASSERT_EQ(text(ensure()), "ok");
    const auto all = paths();
    // Drops the requests of the first run, so the expectation lists the restart alone.
    const std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(firstRun),
                                         all.end());
    EXPECT_EQ(after, c.resumed);
    if (!proofsBefore.empty()) {
      EXPECT_EQ(proofs(), proofsBefore);
    }
    EXPECT_EQ(proofs().size(), 1u);
    EXPECT_EQ(phase(), "none");
    EXPECT_EQ(script_.phaseOnDisk(), "none");
    EXPECT_EQ(client_->session(), (service::Session{"tok-2", "dev-1", "alice"}));
    // These two go out without a session token; the ack identifies itself by the auth_secret in
    // its body.
    for (const auto& s : script_.seen) {
      if (s.path.ends_with("result") || s.path.ends_with("ack")) {
        EXPECT_EQ(s.bearer, "");
      }
    }
  }
}

// Each refused case spoils part of an otherwise valid context and must stop before the device key
// is used.
TEST_F(RememberTest, ContextIsCheckedBeforeAnythingIsSigned) {
  struct Case {
    const char* name;
    const char* purpose;
    json::Value changes;
    std::string_view want;  // empty: accepted
  };
  // The time limits are exact: 60 seconds pass and 61 do not, a start one second ahead is refused
  // although it lives just 29 seconds, and an end equal to the present counts as expired. On bind
  // and refresh a changed device has its own message, because the request had named dev-1.
  const Case cases[] = {
      {"lifetime 60", "login", {{"expires", kNow + 60}}, ""},
      {"version 1.9 truncates to 1", "login", {{"version", 1.9}}, ""},
      {"lifetime 61", "login", {{"expires", kNow + 61}}, message::kContextMismatch},
      {"issued one second ahead", "login", {{"issued", kNow + 1}, {"expires", kNow + 30}},
       message::kContextMismatch},
      {"already expired", "login", {{"issued", kNow - 60}, {"expires", kNow}},
       message::kContextMismatch},
      {"version 2", "login", {{"version", 2}}, message::kContextMismatch},
      {"version as text", "login", {{"version", "1"}}, message::kContextMismatch},
      {"other kind", "login", {{"kind", "session"}}, message::kContextMismatch},
      {"other purpose", "login", {{"purpose", "bind"}}, message::kContextMismatch},
      {"other audience", "login", {{"audience", "https://svc.example/mirvesta"}},
       message::kContextMismatch},
      {"other request id", "login", {{"request_id", "win7-remember-x"}}, message::kContextMismatch},
      {"other public key", "login", {{"public_key", protocol::encode(std::string(32, 'p'))}},
       message::kContextMismatch},
      {"other result key hash", "login", {{"result_key_hash", protocol::hash("k")}},
       message::kContextMismatch},
      {"no device", "login", {{"device", ""}}, message::kContextMismatch},
      {"network not a text", "login", {{"network", 7}}, message::kContextMismatch},
      {"issued not a number", "login", {{"issued", "now"}}, message::kContextMismatch},
      {"device changed on bind", "bind", {{"device", "dev-2"}}, message::kDeviceChanged},
      {"device changed on refresh", "refresh", {{"device", "dev-2"}}, message::kDeviceChanged},
      {"network not an identifier", "login", {{"network", "net 1"}}, message::kBadNetworkOrDevice},
      {"device not an identifier", "login", {{"device", "dev/1"}}, message::kBadNetworkOrDevice},
      {"bound profile, other network", "refresh", {{"network", "net-2"}}, message::kOtherAccount},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = Script{{}, {}, script_.phaseOnDisk};
    saved_.clear();
    open();
    prepare(c.purpose);
    answerBegin(c.changes);
    // Refused cases queue nothing beyond the begin answer, so a finish sent by mistake would meet
    // an empty script and fail the test.
    if (c.want.empty()) {
      answerSealed();
      answerAck();
    }
    EXPECT_EQ(text(start(c.purpose)), c.want.empty() ? "ok" : c.want);
    if (c.want.empty()) continue;
    EXPECT_EQ(script_.seen.size(), 1u);
    // The record stays in "begin": a context that does not fit is not taken as an answer, and the
    // request can still be repeated or dropped on resume.
    EXPECT_EQ(phase(), "begin");
    EXPECT_TRUE(proofs().empty());
  }
}

// A refusal drops the pending sign-in when it shows the request will not succeed. After 409, a 5xx
// or a lost connection the outcome is open, so the record is kept.
TEST_F(RememberTest, BeginRefusalsDropOnlyOnDefiniteClientErrors) {
  struct Case {
    Answer answer;
    const char* after;
  };
  const Case cases[] = {
      {refused(409), "begin"}, {refused(503), "begin"}, {refused(500), "begin"},
      {lost(), "begin"},       {refused(401), "none"},  {refused(400), "none"},
      {refused(499), "none"},
  };
  for (const auto& c : cases) {
    script_ = Script{{}, {}, script_.phaseOnDisk};
    saved_.clear();
    open();
    answer(c.answer);
    const auto result = start("login");
    ASSERT_FALSE(result);
    // A lost connection has no status and is shown as 0 in the failure output.
    const int status = c.answer ? c.answer->status : 0;
    EXPECT_EQ(phase(), c.after) << status;
    EXPECT_EQ(script_.phaseOnDisk(), c.after) << status;
    if (c.answer) {
      EXPECT_EQ(result.error().text, "refused here");
      EXPECT_EQ(result.error().status, status);
    }
    for (const auto& t : texts_) EXPECT_EQ(t.find(kPassword), std::string::npos);
  }
}

// The password is not in the record, so an interrupted login cannot repeat its begin request. It
// is dropped without a request and the user has to sign in again; the device key stays.
TEST_F(RememberTest, LoginLeftInBeginIsDroppedOnResume) {
  answer(refused(503));
  ASSERT_FALSE(start("login"));
  open();
  // This session would otherwise be due for binding. The single recorded request shows that the
  // pending login is dealt with first and ends the call.
  plainSession();
  EXPECT_EQ(text(ensure()), message::kRepeatLogin);
  EXPECT_EQ(script_.seen.size(), 1u);
  EXPECT_EQ(phase(), "none");
  EXPECT_EQ(script_.phaseOnDisk(), "none");
  EXPECT_FALSE(client_->identity().seed.empty());
}

TEST_F(RememberTest, BindOrRefreshLeftInBeginIsRetriedWhileItsContextLives) {
  for (const char* purpose : {"bind", "refresh"}) {
    SCOPED_TRACE(purpose);
    script_ = Script{{}, {}, script_.phaseOnDisk};
    saved_.clear();
    open();
    prepare(purpose);
    answer(refused(503));
    ASSERT_FALSE(start(purpose));
    const json::Value first = script_.seen[0].body;
    const std::string bearer = script_.seen[0].bearer;
    // A bind proves itself with the session token; a refresh sends none, as its refresh token
    // travels in the body.
    EXPECT_EQ(bearer, std::string(purpose) == "bind" ? "plain-tok" : "");

    // A failed retry keeps it; an expired context drops it.
    answer(lost());
    EXPECT_FALSE(ensure());
    EXPECT_EQ(phase(), "begin");
    // The clock does not move, so the service answers with a context that ended at this very
    // second. On a resume this drops the sign-in with kBeginExpired, while the same context on a
    // first begin gives kContextMismatch and keeps it.
    answerBegin({{"issued", kNow - 60}, {"expires", kNow}});
    EXPECT_EQ(text(ensure()), message::kBeginExpired);
    EXPECT_EQ(phase(), "none");
    EXPECT_EQ(script_.phaseOnDisk(), "none");
    // A resume must repeat the stored request, id included, so that the service can recognise it.
    for (std::size_t i = 1; i < script_.seen.size(); ++i) {
      EXPECT_EQ(script_.seen[i].body, first) << "the very same request again";
      EXPECT_EQ(script_.seen[i].bearer, bearer);
    }

    // Unexpired: it goes on to sign and finish.
    answer(refused(503));
    ASSERT_FALSE(start(purpose));
    const json::Value second = script_.seen.back().body;
    // After the drop a new sign-in starts from nothing and draws a new request id.
    EXPECT_NE(second["request_id"], first["request_id"]);
    answerBegin();
    answerSealed();
    answerAck();
    EXPECT_EQ(text(ensure()), "ok");
    // The last three requests are begin, finish and ack, so the third from the end is the repeated
    // begin.
    EXPECT_EQ(script_.seen[script_.seen.size() - 3].body, second);
  }
}

TEST_F(RememberTest, SealedResultMustOpenUnderTheKeyAndProof) {
  struct Case {
    const char* name;
    json::Value answerChanges;
    std::function<std::string(std::string)> plain;
    std::function<void(RememberTest&)> custom;  // replaces the sealed answer
    std::string want;
  };
  // 27 bytes is one short of nonce and tag together. The padded text is long enough but breaks the
  // unpadded encoding. An empty plaintext makes exactly 28 bytes, so it opens and fails later as
  // JSON, and "[1]" parses but is no table.
  const Case cases[] = {
      {"other device",
       {{"device_id", "dev-9"}},
       nullptr,
       nullptr,
       std::string(message::kResultMismatch)},
      {"other proof hash",
       {{"proof_hash", protocol::hash("x")}},
       nullptr,
       nullptr,
       std::string(message::kResultMismatch)},
      {"27 bytes",
       {{"encrypted_result", protocol::encodeRaw(std::string(27, 'e'))}},
       nullptr,
       nullptr,
       std::string(message::kDamagedResult)},
      {"padded",
       {{"encrypted_result", protocol::encodeRaw(std::string(40, 'e')) + "="}},
       nullptr,
       nullptr,
       std::string(message::kDamagedResult)},
      {"empty plaintext under a good tag",
       {},
       [](std::string) { return std::string(); },
       nullptr,
       std::string(json::kInvalidJson)},
      {"plaintext not a table",
       {},
       [](std::string) { return std::string("[1]"); },
       nullptr,
       std::string(json::kInvalidSchema)},
      {"tampered ciphertext",
       {},
       nullptr,
       [](RememberTest& t) {
         t.script_.handlers.push_back([&t](const net::Request&) {
           const json::Value& p = t.client_->identity().pending;
           const std::string key = protocol::decodeRaw(p["result_key"].get<std::string>()).value();
           const std::string aad = p["request"]["request_id"].get<std::string>() + "|" +
                                   p["proof_hash"].get<std::string>();
           std::string sealed = seal(key, t.session().dump(), aad);
           // Byte 15 lies behind the 12-byte nonce, so this flips one bit in the fourth byte of
           // the ciphertext and the tag no longer fits.
           sealed[15] = static_cast<char>(sealed[15] ^ 1);
           return ok({{"device_id", p["target"]}, {"proof_hash", p["proof_hash"]},
                      {"encrypted_result", protocol::encodeRaw(sealed)}});
         });
       },
       std::string(message::kResultNotConfirmed)},
      {"sealed under another key and request",
       {},
       nullptr,
       [](RememberTest& t) {
         // The outer fields match the pending sign-in, so the refusal has to come from opening the
         // result and not from comparing the answer.
         t.script_.handlers.push_back([&t](const net::Request&) {
           const json::Value& p = t.client_->identity().pending;
           return ok(
               {{"device_id", p["target"]},
                {"proof_hash", p["proof_hash"]},
                {"encrypted_result",
                 protocol::encodeRaw(seal(std::string(32, 'w'), t.session().dump(), "other|x"))}});
         });
       },
       std::string(message::kResultNotConfirmed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = Script{{}, {}, script_.phaseOnDisk};
    saved_.clear();
    sessions_.clear();
    open();
    answerBegin();
    if (c.custom) {
      c.custom(*this);
    } else {
      answerSealed(json::Value::object(), c.answerChanges, c.plain);
    }
    EXPECT_EQ(text(start("login")), c.want);
    // The sign-in stays in "sent" with nothing adopted, in the store or in memory, so a later
    // resume can ask for the result again.
    EXPECT_EQ(phase(), "sent");
    EXPECT_TRUE(sessions_.empty());
    EXPECT_EQ(client_->session().token, "");
  }
}

TEST_F(RememberTest, DecryptedSessionMustBeTheOneThatWasProved) {
  // These results open correctly, so the tag proves where they come from but not what they say.
  // "remembered" must be a real boolean, not the text "true", and both tokens must be texts that
  // are not empty.
  const json::Value cases[] = {
      {{"device", {{"id", "dev-9"}, {"trusted", true}}}},
      {{"device", "dev-1"}},
      {{"network_id", "net-2"}},
      {{"remembered", false}},
      {{"remembered", "true"}},
      {{"authority_changed", true}},
      {{"refresh_token", ""}},
      {{"token", nullptr}},
  };
  for (const auto& changes : cases) {
    SCOPED_TRACE(changes.dump());
    script_ = Script{{}, {}, script_.phaseOnDisk};
    saved_.clear();
    sessions_.clear();
    open();
    answerBegin();
    answerSealed(changes);
    EXPECT_EQ(text(start("login")), message::kIdentityChanged);
    // Adoption is all or nothing: one wrong field leaves the identity record without a session and
    // the phase where it was.
    EXPECT_EQ(phase(), "sent");
    EXPECT_TRUE(client_->identity().session.is_null());
    EXPECT_TRUE(sessions_.empty());
  }
}

TEST_F(RememberTest, AckFailureLeavesTheSessionAdoptedUntilTheNextResume) {
  // Another device and user in memory, to show that adoption replaces the whole session and not
  // just its token.
  client_->setSession({"old", "dev-0", "bob"});
  answerBegin();
  // An untrusted device is still signed in; trust shows up in trusted() and does not decide
  // whether the result is accepted.
  answerSealed({{"device", {{"id", "dev-1"}, {"trusted", false}}}});
  answer(refused(503));
  EXPECT_EQ(text(start("login")), "refused here");
  EXPECT_EQ(phase(), "adopted");
  EXPECT_EQ(client_->session(), (service::Session{"tok-2", "dev-1", "alice"}));
  EXPECT_FALSE(client_->trusted());
  // One save, for the adopted session; the "old" one above was set in memory alone.
  EXPECT_EQ(sessions_.size(), 1u);

  // The next call resumes: result (its content no longer matters), ack, done.
  answer(ok({{"encrypted_result", "garbage"}}));
  answerAck();
  answer(ok({{"id", "dev-1"}}));
  json::Value me;
  // An ordinary authenticated call resumes the sign-in before it sends anything, so result and ack
  // come first and api/me already carries the new token.
  ASSERT_EQ(text(client_->call("api/me", std::nullopt, service::readInto(me))), "ok");
  EXPECT_EQ(paths().back(), "api/me");
  EXPECT_EQ(script_.seen.back().bearer, "tok-2");
  EXPECT_EQ(phase(), "none");
  EXPECT_EQ(script_.seen[script_.seen.size() - 3].path, "api/auth/remembered/result");
}

TEST_F(RememberTest, AdoptedSignInFinishesOnceTheServiceNoLongerHoldsTheResult) {
  struct Case {
    int result;  // 0: answered
    int ack;     // 0: answered
    std::string want;
    const char* after;
  };
  // In "adopted" the session is on the device already, so 404 or 410 means the service has nothing
  // left to hand over and the sign-in may end. Any other refusal here keeps the record for a later
  // try.
  const Case cases[] = {
      {404, 0, "ok", "none"},   {410, 0, "ok", "none"},    {410, 410, "ok", "none"},
      {0, 404, "ok", "none"},   {0, 410, "ok", "none"},    {503, 0, "refused here", "adopted"},
      {404, 503, "refused here", "adopted"}, {409, 0, "refused here", "adopted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.result) + " " + std::to_string(c.ack));
    script_ = Script{{}, {}, script_.phaseOnDisk};
    saved_.clear();
    open();
    answerBegin();
    answerSealed();
    answer(refused(503));
    ASSERT_EQ(text(start("login")), "refused here");
    ASSERT_EQ(phase(), "adopted");

    if (c.result) answer(refused(c.result));
    else answer(ok({{"encrypted_result", "garbage"}}));
    // The ack is reached only after an answered or gone result. For 409 and 503 none is queued, so
    // sending one would fail the test.
    if (c.result == 0 || c.result == 404 || c.result == 410) {
      if (c.ack) answer(refused(c.ack));
      else answerAck();
    }
    EXPECT_EQ(text(ensure()), c.want);
    EXPECT_EQ(phase(), c.after);
    EXPECT_EQ(script_.phaseOnDisk(), c.after);
    // Holds for the failing cases as well: an outstanding ack does not take the session away.
    EXPECT_EQ(client_->session(), (service::Session{"tok-2", "dev-1", "alice"}));
  }
}

TEST_F(RememberTest, FinishThatNeverArrivedIsSentAgainWithTheSameProof) {
  answerBegin();
  answer(lost());
  ASSERT_FALSE(start("login"));
  ASSERT_EQ(phase(), "sent");
  const auto proof = proofs();

  // The service holds no result: the stored finish goes out again.
  answer(refused(409));
  answerSealed();
  answerAck();
  ASSERT_EQ(text(ensure()), "ok");
  EXPECT_EQ(paths(), (std::vector<std::string>{
                         "api/auth/remembered/login/begin", "api/auth/remembered/finish",
                         "api/auth/remembered/result", "api/auth/remembered/finish",
                         "api/auth/remembered/ack"}));
  EXPECT_EQ(script_.seen[3].body, script_.seen[1].body);
  EXPECT_EQ(proofs(), proof);
}

TEST_F(RememberTest, FinishRefusedAsTooLateEndsTheSignIn) {
  struct Case {
    const char* purpose;
    int result, finish;
    std::string want;
    const char* after;
  };
  // 404 or 409 on the result leads to a second finish, and 404 or 410 on that ends the sign-in.
  // The message depends on the purpose, since a login needs the password again. A 503 keeps it in
  // "sent", and a 403 on the result stops before the finish, hence the 0.
  const Case cases[] = {
      {"login", 409, 410, std::string(message::kRepeatLogin), "none"},
      {"refresh", 404, 404, std::string(message::kBeginExpired), "none"},
      {"refresh", 409, 503, "refused here", "sent"},
      {"refresh", 403, 0, "refused here", "sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.purpose) + " " + std::to_string(c.result));
    script_ = Script{{}, {}, script_.phaseOnDisk};
    saved_.clear();
    open();
    prepare(c.purpose);
    answerBegin();
    answer(lost());
    ASSERT_FALSE(start(c.purpose));
    answer(refused(c.result));
    if (c.finish) answer(refused(c.finish));
    EXPECT_EQ(text(ensure()), c.want);
    EXPECT_EQ(phase(), c.after);
    EXPECT_EQ(script_.phaseOnDisk(), c.after);
  }
}

TEST_F(RememberTest, RenewsWithinNinetySecondsOfExpiry) {
  // The limit is inclusive: with 91 seconds left nothing is sent, with 90 the renewal begins.
  rememberedSession(kNow + 91);
  EXPECT_EQ(text(ensure()), "ok");
  EXPECT_TRUE(script_.seen.empty());

  rememberedSession(kNow + 90);
  answer(refused(503));
  EXPECT_EQ(text(ensure()), "refused here");
  ASSERT_EQ(paths(), (std::vector<std::string>{"api/auth/remembered/refresh/begin"}));
  const json::Value& body = script_.seen[0].body;
  EXPECT_EQ(body["auth_secret"], "rt-1");
  EXPECT_EQ(body["device_id"], "dev-1");
  EXPECT_EQ(body["device_name"], kRefreshDeviceName);
  EXPECT_EQ(script_.seen[0].bearer, "");

  // No identity store: nothing to do at all.
  store_->onSaveIdentity = nullptr;
  EXPECT_EQ(text(ensure()), "ok");
  EXPECT_EQ(script_.seen.size(), 1u);
}

TEST_F(RememberTest, PlainSessionIsBoundOnlyOnATrustedDevice) {
  EXPECT_EQ(text(ensure()), "ok");  // signed out: nothing to do
  plainSession();
  // Trust is asked from the service through api/me before a bind begins. The text "yes" in the
  // next answer does not count as true.
  answer(ok({{"id", "dev-1"}, {"trusted", false}, {"name", "PC"}}));
  EXPECT_EQ(text(ensure()), message::kConfirmDeviceFirst);
  answer(ok({{"id", "dev-1"}, {"trusted", "yes"}}));
  EXPECT_EQ(text(ensure()), message::kConfirmDeviceFirst);
  EXPECT_EQ(phase(), "none");

  answer(ok({{"id", "dev-1"}, {"trusted", true}, {"name", "Office PC"}}));
  answerBegin();
  answerSealed();
  answerAck();
  ASSERT_EQ(text(ensure()), "ok");
  // The first two requests were the refused trust checks, so the successful run starts at index 2.
  EXPECT_EQ(paths()[2], "api/me");
  EXPECT_EQ(script_.seen[2].bearer, "plain-tok");
  EXPECT_EQ(paths()[3], "api/auth/remembered/bind/begin");
  EXPECT_EQ(script_.seen[3].bearer, "plain-tok");
  EXPECT_EQ(script_.seen[3].body["device_id"], "dev-1");
  EXPECT_EQ(script_.seen[3].body["device_name"], "Office PC");
  EXPECT_EQ(script_.seen[4].bearer, "plain-tok") << "finish carries the bind bearer";
  EXPECT_EQ(client_->session().token, "tok-2");
}

// The record holds one sign-in at a time. The pending refresh is finished instead, and the user
// and password given here are not sent.
TEST_F(RememberTest, LoginWhileARefreshIsPendingResumesTheRefresh) {
  rememberedSession(kNow);
  answer(refused(503));
  ASSERT_FALSE(ensure());
  answerBegin();
  answerSealed();
  answerAck();
  EXPECT_EQ(text(start("login")), "ok");
  EXPECT_EQ(paths()[1], "api/auth/remembered/refresh/begin");
  for (const auto& s : script_.seen) EXPECT_FALSE(s.body.is_object() && s.body.contains("password"));
}

TEST_F(RememberTest, BridgeChallengeIsSignedOnlyWhenEveryFieldFits) {
  // Ends far outside the renewal window, so no renewal is due while the challenge is signed.
  rememberedSession(kNow + 3600);
  std::string publicKey;
  {
    // Released before signBridge, which takes the same lock itself.
    std::lock_guard lock(client_->identityMu);
    publicKey = publicIdentity(*client_).value();
  }
  // Differs from a sign-in context in two ways: the version is 2, and result_key_hash is the hash
  // of the session token instead of a one-time key.
  const json::Value good{{"kind", "remembered-session"},
                         {"version", 2},
                         {"purpose", "bridge"},
                         {"audience", std::string(kBase)},
                         {"request_id", "relay-1"},
                         {"public_key", publicKey},
                         {"result_key_hash", protocol::hash("tok-1")},
                         {"device", "dev-1"},
                         {"network", "net-1"},
                         {"issued", kNow},
                         {"expires", kNow + 60}};
  const auto signedBody = signBridge(*client_, good, "tok-1");
  ASSERT_TRUE(signedBody);
  EXPECT_EQ(protocol::decode(signedBody->body).value(), json::canonical(good).value());
  EXPECT_TRUE(protocol::verifyEd25519(protocol::decode(publicKey).value(),
                                      protocol::decode(signedBody->body).value(),
                                      protocol::decode(signedBody->signature).value()));

  // The time rules are those of the sign-in: no start in the future, at most 60 seconds, and an
  // end equal to the present is too late. Each misfit gives the same message, whichever field it
  // was.
  const json::Value changes[] = {
      {{"kind", "bridge"}},
      {{"purpose", "refresh"}},
      {{"audience", "https://other.example/mirvesta/"}},
      {{"device", "dev-2"}},
      {{"network", "net-2"}},
      {{"public_key", protocol::encode(std::string(32, 'p'))}},
      {{"result_key_hash", protocol::hash("tok-2")}},
      {{"issued", kNow + 1}, {"expires", kNow + 30}},
      {{"expires", kNow + 61}},
      {{"issued", kNow - 60}, {"expires", kNow}},
  };
  for (const auto& change : changes) {
    json::Value context = good;
    context.update(change);
    const auto refused = signBridge(*client_, context, "tok-1");
    ASSERT_FALSE(refused) << change.dump();
    EXPECT_EQ(refused.error().text, message::kBridgeMismatch) << change.dump();
  }
  // The context is the good one but the token handed in differs, so its hash no longer matches.
  EXPECT_FALSE(signBridge(*client_, good, "tok-2"));

  // A profile bound to no network signs no bridge.
  client_->identity().network.clear();
  // Both networks are now empty and would compare as equal, so the empty value has to be refused
  // for its own sake.
  json::Value unbound = good;
  unbound["network"] = "";
  EXPECT_EQ(signBridge(*client_, unbound, "tok-1").error().text, message::kBridgeMismatch);
}

}  // namespace
}  // namespace velkoran::identity
