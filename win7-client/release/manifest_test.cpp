/*
 * Drives verifyRelease, ReleaseKey and the address functions with inputs at and just past their
 * limits, and compares each refusal with its exact message. The release tests start from
 * goodRelease(), change its JSON or the envelope around it, and send the result through verify and
 * outcomeOf. Field and payload changes are made before signing, so the signature holds and the
 * later check decides; the signature tests do the reverse and break the match between bytes and
 * signature. Since the checks run in a fixed order, the expected message also shows which one
 * stopped the input.
 */
#include "win7-client/release/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_settings.hpp"
#include "security/core/json_text.hpp"
#include "security/core/protocol.hpp"
#include "win7-client/release/signer_test.hpp"

namespace velkoran::release {
namespace {

using namespace signing;

// Holds the architecture, the current build, the key and the clock fixed, so that a case differs
// only in its envelope and, where given, its floor. With a fixed kNow the expiry cases can sit one
// second either side of a limit.
Result<Release> verify(std::string_view envelope, std::int64_t floor = kFloor) {
  return verifyRelease(envelope, "x64", kCurrent, floor, &releaseKey(), kNow);
}

// The error text, or "" when accepted.
std::string outcomeOf(const Result<Release>& r) {
  // Lets one table column hold both outcomes. This works because none of the texts in namespace
  // message is empty; an empty refusal text would pass for acceptance.
  return r ? "" : r.error().text;
}

TEST(VerifyRelease, AcceptsAGoodReleaseAndReturnsItsFields) {
  const auto r = verify(signedRelease(goodRelease().dump()));
  // ASSERT, not EXPECT: the lines below read through r, which holds no release after a refusal.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->Schema, 1);
  EXPECT_EQ(r->Platform, "windows7");
  EXPECT_EQ(r->Arch, "x64");
  EXPECT_EQ(r->Role, "control");
  EXPECT_EQ(r->Version, "0.8.2");
  EXPECT_EQ(r->Build, 12);
  EXPECT_EQ(r->MinBuild, 3);
  // 86,400 seconds is one day, well inside the 90-day window.
  EXPECT_EQ(r->Expires, kNow + 86'400);
  EXPECT_EQ(r->SHA, kSha);
  EXPECT_EQ(r->Size, 1'000'000);
  EXPECT_EQ(r->URL, artifactAddress(kSha));
  // Exactly two entries are required first, so the lookups by name below cover the whole map.
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files.at("VELKORAN-Win7.exe").Size, 4'000'000);
  EXPECT_EQ(r->Files.at("VELKORAN-Win7.exe").SHA, kClientSha);
  EXPECT_EQ(r->Files.at("VELKORAN-Win7-ADMIN.exe").Size, 300'000);
  EXPECT_EQ(r->Files.at("VELKORAN-Win7-ADMIN.exe").SHA, kLauncherSha);
}

// Every field of a validly signed release, at and beyond its bounds.
TEST(VerifyRelease, ReleaseFieldsAtAndBeyondTheirBounds) {
  using message::kFileRejected, message::kIncompatible, message::kInvalidRelease,
      message::kInventoryRejected, message::kOriginRejected;
  // The URL cases are built from the configured service base rather than from literals, so the
  // table follows the base when the build settings change.
  const std::string base = std::string(settings::kServiceBase);
  const std::string artifact = artifactAddress(kSha);
  // Host, port if there is one, and path: the 3 skips "://". The other-host case cuts this at its
  // first ':' or '/', which replaces the host but keeps the port and the path.
  const std::string afterScheme = artifact.substr(artifact.find("://") + 3);
  const std::string scheme = artifact.substr(0, artifact.find("://"));
  // Whichever scheme the build uses, the case needs the opposite one, with host and path left
  // equal, so that the scheme alone causes the refusal.
  const std::string otherScheme = scheme == "http" ? "https" : "http";
  struct Case {
    std::string name;
    // Edits the JSON and not a Release, because a Release could not express a missing key, a
    // number given as text or an unknown key.
    std::function<void(json::Value&)> change;
    std::string_view message;  // empty: accepted
  };
  // The inner lambda captures by copy, since key and v are gone once set has returned. Assigning
  // through r[key] adds the key when it is absent, which is how the "channel" case gets a field
  // that Release does not know.
  auto set = [](std::string key, json::Value v) { return [=](json::Value& r) { r[key] = v; }; };
  // Also creates the file entry when the name is new: "extra.dll" becomes a third file with a size
  // and no hash, and is refused for the count before its missing hash matters.
  auto file = [](std::string name, std::string key, json::Value v) {
    return [=](json::Value& r) { r["files"][name][key] = v; };
  };
  // Two kinds of refusal meet here. A value of the wrong JSON type or an unknown key gives
  // kInvalidRelease, while a missing key reads as zero or "" and fails the value check, so a
  // missing schema gives kIncompatible. A null "files" likewise counts as an empty map, but a list
  // does not fit. The expiry window leaves out its start and includes its end: kNow is refused,
  // kNow + 1 and kNow + 7,776,000 pass, and one second more is refused.
  const Case cases[] = {
      {"schema 2", set("schema", 2), kIncompatible},
      {"schema missing", [](json::Value& r) { r.erase("schema"); }, kIncompatible},
      {"schema as text", set("schema", "1"), kInvalidRelease},
      {"platform", set("platform", "windows10"), kIncompatible},
      {"platform case", set("platform", "Windows7"), kIncompatible},
      {"arch", set("arch", "x86"), kIncompatible},
      {"arch case", set("arch", "X64"), kIncompatible},
      {"role", set("role", "monitor"), kIncompatible},
      {"version two parts", set("version", "0.8"), kIncompatible},
      {"version four parts", set("version", "0.8.1.2"), kIncompatible},
      {"version prefix", set("version", "v0.8.2"), kIncompatible},
      {"version empty part", set("version", "0..2"), kIncompatible},
      {"version newline", set("version", "0.8.2\n"), kIncompatible},
      {"version non-ASCII digit", set("version", "0.8.\xd9\xa2"), kIncompatible},
      {"version long numbers", set("version", "10.20.300"), ""},
      {"build equals current", set("build", kCurrent), ""},
      {"build below current", set("build", kCurrent - 1), kIncompatible},
      {"build as float", set("build", 12.5), kInvalidRelease},
      {"min_build 2", set("min_build", 2), kIncompatible},
      {"min_build equals current", set("min_build", kCurrent), ""},
      {"min_build above current", set("min_build", kCurrent + 1), kIncompatible},
      {"expires exactly now", set("expires", kNow), kIncompatible},
      {"expires in the past", set("expires", kNow - 1), kIncompatible},
      {"expires a second from now", set("expires", kNow + 1), ""},
      {"expires exactly 90 days on", set("expires", kNow + kReleaseWindowSeconds), ""},
      {"expires a second later", set("expires", kNow + kReleaseWindowSeconds + 1), kIncompatible},
      {"expires at the end of time", set("expires", INT64_MAX), kIncompatible},
      {"sha upper case", set("sha256", std::string(64, 'A')), kIncompatible},
      {"sha 63 characters", set("sha256", std::string(63, 'a')), kIncompatible},
      {"sha not hex", set("sha256", std::string(63, 'a') + "g"), kIncompatible},
      {"size 0", set("size", 0), kIncompatible},
      {"size 1", set("size", 1), ""},
      {"size 64 MiB", set("size", kMaxArchiveBytes), ""},
      {"size 64 MiB + 1", set("size", kMaxArchiveBytes + 1), kIncompatible},
      {"url scheme upper case", set("url", "HTTP" + artifact.substr(scheme.size())), ""},
      {"url with a query", set("url", artifact + "?v=2"), kOriginRejected},
      {"url with an empty query", set("url", artifact + "?"), kOriginRejected},
      {"url with a fragment", set("url", artifact + "#x"), kOriginRejected},
      {"url with user information", set("url", scheme + "://user@" + afterScheme), kOriginRejected},
      {"url on another host", set("url", scheme + "://127.0.0.2" + afterScheme.substr(afterScheme.find_first_of(":/"))), kOriginRejected},
      {"url for another sha", set("url", artifactAddress(std::string(64, 'b'))), kOriginRejected},
      {"url with the other scheme", set("url", otherScheme + "://" + afterScheme), kOriginRejected},
      {"url percent-encoded", set("url", base + "api/desktop-updates/%61rtifacts/" + kSha + ".zip"), kOriginRejected},
      {"url path case", set("url", base + "api/desktop-updates/Artifacts/" + kSha + ".zip"), kOriginRejected},
      {"url dot segment", set("url", base + "api/desktop-updates/x/../artifacts/" + kSha + ".zip"), kOriginRejected},
      {"url relative", set("url", artifact.substr(artifact.find('/', scheme.size() + 3))), kOriginRejected},
      {"url empty", set("url", ""), kOriginRejected},
      {"url with a space", set("url", artifact + " "), kOriginRejected},
      {"one file", [](json::Value& r) { r["files"].erase("VELKORAN-Win7-ADMIN.exe"); }, kInventoryRejected},
      {"three files", file("extra.dll", "size", 100'000), kInventoryRejected},
      {"no files", set("files", json::Value::object()), kInventoryRejected},
      {"files null", set("files", nullptr), kInventoryRejected},
      {"files a list", set("files", json::Value::array()), kInvalidRelease},
      {"wrong-case name",
       [](json::Value& r) {
         // Copying the entry to the new name and erasing the old one keeps the count at two. The
         // inventory check then passes and the exact, case-sensitive name comparison decides.
         r["files"]["velkoran-win7.exe"] = r["files"]["VELKORAN-Win7.exe"];
         r["files"].erase("VELKORAN-Win7.exe");
       },
       kFileRejected},
      {"another name in place of the launcher",
       [](json::Value& r) {
         // Size and hash stay those of the launcher, so only the changed extension can cause the
         // refusal.
         r["files"]["VELKORAN-Win7-ADMIN.dll"] = r["files"]["VELKORAN-Win7-ADMIN.exe"];
         r["files"].erase("VELKORAN-Win7-ADMIN.exe");
       },
       kFileRejected},
      {"file size 65,535", file("VELKORAN-Win7.exe", "size", kMinProgramFileBytes - 1), kFileRejected},
      {"file size 65,536", file("VELKORAN-Win7.exe", "size", kMinProgramFileBytes), ""},
      {"file size 33,554,432", file("VELKORAN-Win7-ADMIN.exe", "size", kMaxProgramFileBytes), ""},
      {"file size 33,554,433", file("VELKORAN-Win7-ADMIN.exe", "size", kMaxProgramFileBytes + 1), kFileRejected},
      {"file size missing", [](json::Value& r) { r["files"]["VELKORAN-Win7.exe"].erase("size"); }, kFileRejected},
      {"file hash upper case", file("VELKORAN-Win7.exe", "sha256", std::string(64, 'C')), kFileRejected},
      {"file hash short", file("VELKORAN-Win7-ADMIN.exe", "sha256", std::string(62, 'd')), kFileRejected},
      {"file with an unknown key", file("VELKORAN-Win7.exe", "signed", true), kInvalidRelease},
      // Each file is at most half of the archive bound, so the pair can only
      // reach it: the sum check ("release too large") has no input that gets past the
      // per-file bounds, and the largest pair passes.
      {"both files at 32 MiB",
       [](json::Value& r) {
         // 33,554,432 + 33,554,432 = 67,108,864, which equals kMaxArchiveBytes; the sum may reach
         // that bound.
         r["files"]["VELKORAN-Win7.exe"]["size"] = kMaxProgramFileBytes;
         r["files"]["VELKORAN-Win7-ADMIN.exe"]["size"] = kMaxProgramFileBytes;
       },
       ""},
      {"a key outside the release fields", set("channel", "beta"), kInvalidRelease},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that no change carries over into the next.
    json::Value release = goodRelease();
    c.change(release);
    // Signing comes after the change. Signed before it, each altered release would stop at
    // kSignatureRejected and the field checks would never run.
    EXPECT_EQ(outcomeOf(verify(signedRelease(release.dump()))), c.message) << c.name;
  }
}

// The floor is a lower bound of its own beside the current build, and it is inclusive: build 12
// passes a floor of 12 and fails a floor of 13 with the same envelope.
TEST(VerifyRelease, BuildMustReachTheFloor) {
  const std::string envelope = signedRelease(goodRelease().dump());  // build 12
  EXPECT_EQ(outcomeOf(verify(envelope, 12)), "");
  EXPECT_EQ(outcomeOf(verify(envelope, 13)), message::kIncompatible);
}

// The signature covers the payload bytes as sent: not a re-encoding of them,
// not a decoded value, and only under the release key.
TEST(VerifyRelease, SignatureRefusals) {
  const std::string payload = goodRelease().dump();
  const std::string signature = signer().sign(payload);
  std::string flipped = signature;
  // Flips one bit in the middle and keeps the length, so the refusal comes from the signature
  // check itself and not from the length rule.
  flipped[flipped.size() / 2] ^= 0x01;
  // Parsed only to be written out again with indentation: the same values in other bytes, which
  // the old signature must not cover.
  const json::Value same = json::Value::parse(payload);
  struct Case {
    std::string name;
    std::string envelope;
  };
  // The case one byte long puts a zero byte in front, which leaves the big-endian number
  // unchanged, so only the exact-length rule can refuse it. A missing key reads as "" and
  // therefore gets past the envelope parser; it is the signature check that refuses it.
  const Case cases[] = {
      {"one bit changed", envelopeText(payload, flipped)},
      {"signed by another key", signedRelease(payload, otherSigner())},
      {"signature one byte short", envelopeText(payload, signature.substr(1))},
      {"signature one byte long", envelopeText(payload, std::string(1, '\0') + signature)},
      {"same release, other bytes", envelopeText(same.dump(1), signature)},
      {"payload with a space added", envelopeText(payload + " ", signature)},
      {"signature missing", json::Value{{"payload", json::encodeBase64(payload)}}.dump()},
      {"payload missing", json::Value{{"signature", json::encodeBase64(signature)}}.dump()},
      {"empty object", "{}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcomeOf(verify(c.envelope)), message::kSignatureRejected) << c.name;
}

TEST(VerifyRelease, SignedPayloadThatIsNotOneRelease) {
  // Kept as text, because the cases append to it or cut it in ways a JSON value could not hold.
  const std::string good = goodRelease().dump();
  struct Case {
    std::string payload;
    std::string_view message;
  };
  // After one complete release only white space may follow. Cutting the last character removes the
  // closing brace; the last case then adds a second "build" and closes the object again, so it is
  // well formed but repeats a key. An empty payload is validly signed here and fails as a release,
  // not as a signature.
  const Case cases[] = {
      {good + " {}", message::kTrailingSigned},
      {good + good, message::kTrailingSigned},
      {good + "x", message::kTrailingSigned},
      {good + " \r\n\t", ""},
      {"\n" + good, ""},
      {"[" + good + "]", message::kInvalidRelease},
      {good.substr(0, good.size() - 1), message::kInvalidRelease},
      {"", message::kInvalidRelease},
      {"null", message::kInvalidRelease},
      // A first value that does not fit is the fault, whatever follows it.
      {R"({"schema":"one"} {})", message::kInvalidRelease},
      // A key given twice is not a release.
      {good.substr(0, good.size() - 1) + R"(,"build":99})", message::kInvalidRelease},
  };
  // Each payload is signed exactly as written, so what follows the signature check is all that can
  // refuse it.
  for (const auto& c : cases)
    EXPECT_EQ(outcomeOf(verify(signedRelease(c.payload))), c.message) << c.payload;
}

TEST(VerifyRelease, EnvelopeRefusalsInOrder) {
  const std::string payload = goodRelease().dump();
  const std::string good = signedRelease(payload);
  // Payload and signature are encoded separately so that the cases can splice envelopes by hand,
  // including ones that repeat a key.
  const std::string b64 = json::encodeBase64(payload);
  const std::string sig = json::encodeBase64(signer().sign(payload));
  struct Case {
    std::string name;
    std::string envelope;
    std::string_view message;
  };
  // The order shown is envelope shape, trailing data, base64, then signature. An invalid byte
  // after a complete envelope counts as trailing data, not as a malformed envelope. The "*"
  // replaces one character and keeps the length, so the foreign character is the only fault; the
  // unpadded text has six characters, not a multiple of four.
  const Case cases[] = {
      {"third key", R"({"payload":")" + b64 + R"(","signature":")" + sig + R"(","key":""})",
       message::kInvalidManifest},
      {"second JSON value", good + " {}", message::kTrailingManifest},
      {"second copy of itself", good + good, message::kTrailingManifest},
      {"trailing garbage", good + " x", message::kTrailingManifest},
      {"trailing invalid UTF-8", good + "\xff", message::kTrailingManifest},
      {"surrounding white space", " \n" + good + "\r\n ", ""},
      {"first value not an envelope, then more", R"({"payload":1} {})", message::kInvalidManifest},
      {"payload not text", R"({"payload":1,"signature":")" + sig + R"("})",
       message::kInvalidManifest},
      {"a list", "[" + good + "]", message::kInvalidManifest},
      {"empty", "", message::kInvalidManifest},
      {"unterminated", good.substr(0, good.size() - 1), message::kInvalidManifest},
      {"key twice",
       R"({"payload":")" + b64 + R"(","payload":")" + b64 + R"(","signature":")" + sig + R"("})",
       message::kInvalidManifest},
      {"payload not base64",
       R"({"payload":"*)" + b64.substr(1) + R"(","signature":")" + sig + R"("})",
       message::kInvalidBase64},
      {"payload without padding", R"({"payload":"YWJjZA","signature":")" + sig + R"("})",
       message::kInvalidBase64},
      {"signature not base64", R"({"payload":")" + b64 + R"(","signature":"%%%%"})",
       message::kInvalidBase64},
      // Base64 comes before the signature: a bad signature with bad base64 in the payload.
      {"bad base64 and bad signature", R"({"payload":"a","signature":"AAAA"})",
       message::kInvalidBase64},
  };
  for (const auto& c : cases) EXPECT_EQ(outcomeOf(verify(c.envelope)), c.message) << c.name;
}

TEST(VerifyRelease, EnvelopeSizeLimitComesFirst) {
  const std::string good = signedRelease(goodRelease().dump());
  // Fills up with spaces to exactly 2,097,152 bytes. White space after the envelope is allowed, so
  // this input is valid and tests the limit alone. The subtraction is unsigned and relies on the
  // good envelope being shorter than the limit.
  std::string padded = good + std::string(kMaxEnvelopeBytes - good.size(), ' ');
  EXPECT_EQ(outcomeOf(verify(padded)), "");
  padded.push_back(' ');
  EXPECT_EQ(outcomeOf(verify(padded)), message::kManifestTooLarge);
  // A run of braces is not an envelope either, so getting kManifestTooLarge instead of
  // kInvalidManifest shows that the size is checked before parsing.
  EXPECT_EQ(outcomeOf(verify(std::string(kMaxEnvelopeBytes + 1, '{'))), message::kManifestTooLarge);
}

TEST(VerifyRelease, NoKeyMeansTheBuiltInKey) {
  // The tests' own key is not the build's, so its signature fails there and
  // nowhere else.
  const std::string envelope = signedRelease(goodRelease().dump());
  EXPECT_EQ(outcomeOf(verifyRelease(envelope, "x64", kCurrent, kFloor, nullptr, kNow)),
            message::kSignatureRejected);
  // The same envelope passes with the tests' key, which rules out any other cause for the refusal
  // above.
  EXPECT_EQ(outcomeOf(verifyRelease(envelope, "x64", kCurrent, kFloor, &releaseKey(), kNow)), "");
}

TEST(ReleaseKey, BuiltInKeyIsRsa3072WithExponent65537) {
  const auto& key = builtinReleaseKey();
  ASSERT_TRUE(key) << key.error().text;
  // 384 bytes are 3,072 bits. The length alone would admit a modulus a few bits shorter, so the
  // next check requires the top bit to be set.
  EXPECT_EQ(key->modulus().size(), 384u);
  EXPECT_NE(static_cast<unsigned char>(key->modulus()[0]) & 0x80, 0);
  // The length 3 is given because the literal contains a zero byte, where construction from a
  // plain C string would stop. The bytes read 0x010001, which is 65,537.
  EXPECT_EQ(key->exponent(), std::string("\x01\x00\x01", 3));
}

// The key reader itself is tested with the crypto folder; here the messages
// its three kinds of refusal become.
TEST(ReleaseKey, RefusalMessages) {
  const std::string ed25519Key = spki(tlv(0x06, "\x2b\x65\x70"), std::string(32, '\x22'));
  struct Case {
    std::string pem;
    std::string message;
  };
  // The last case wraps sound RSA key data under another PEM label, so the label alone causes its
  // refusal.
  const Case cases[] = {
      {"", "missing release key"},
      {pem(ed25519Key), "release key type"},
      {pem("not a key at all"), "release key: malformed SubjectPublicKeyInfo"},
      {pem(rsaSpki(signer().n(), signer().e()), "RSA PUBLIC KEY"),
       "release key: PEM block is not a PUBLIC KEY"},
  };
  for (const auto& c : cases) {
    const auto key = ReleaseKey::fromPem(c.pem);
    // Must stop here if a key was returned, because error() may only be read from a failed result.
    ASSERT_FALSE(key) << c.message;
    EXPECT_EQ(key.error().text, c.message);
  }
  // The counterpart to the refusals: the signer's PEM text parses, and the modulus comes back
  // unchanged.
  const auto key = ReleaseKey::fromPem(signer().publicPem());
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(key->modulus(), signer().n());
}

TEST(ReleaseAddress, ChannelAddressesBelowTheServiceBase) {
  const std::string base(settings::kServiceBase);
  // The expected text joins base and path directly, so the slash between them has to come from the
  // service base.
  EXPECT_EQ(latestEnvelopeAddress(settings::kServiceBase, "x64"),
            base + "api/desktop-updates/windows7-x64/control/latest.json");
  EXPECT_EQ(artifactAddress(kSha), base + "api/desktop-updates/artifacts/" + kSha + ".zip");
}

TEST(ReleaseAddress, NormalForm) {
  struct Case {
    std::string_view url;
    std::optional<std::string> normal;
  };
  // A default port is dropped only with its own scheme: 443 goes from https, but 80 stays there.
  // An absent path becomes "/", and upper case survives in the path only. Ports must be 1 to 65535
  // without a leading zero, so 0, 080 and 65536 give none, as does a colon with nothing after it.
  // After a closing "]" only a port or the path may follow.
  const Case cases[] = {
      {"http://127.0.0.1:8787/m/a.zip", "http://127.0.0.1:8787/m/a.zip"},
      {"HTTPS://Example.ORG:443/Path/A", "https://example.org/Path/A"},
      {"http://example.org:80/x", "http://example.org/x"},
      {"https://example.org:80/x", "https://example.org:80/x"},
      {"http://example.org", "http://example.org/"},
      {"http://[::1]:8787/x", "http://[::1]:8787/x"},
      {"http://[::1]/x", "http://[::1]/x"},
      {"ftp://example.org/x", std::nullopt},
      {"//example.org/x", std::nullopt},
      {"example.org/x", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://example.org:/x", std::nullopt},
      {"http://example.org:0/x", std::nullopt},
      {"http://example.org:080/x", std::nullopt},
      {"http://example.org:65536/x", std::nullopt},
      {"http://example.org:8x/x", std::nullopt},
      {"http://user@example.org/x", std::nullopt},
      {"http://user:pw@example.org/x", std::nullopt},
      {"http://example.org/x?", std::nullopt},
      {"http://example.org/x#", std::nullopt},
      {"http://example.org/a b", std::nullopt},
      {"http://example.org\\x", std::nullopt},
      {"http://[::1/x", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://[::1]:/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalURL(c.url), c.normal) << c.url;
}

}  // namespace
}  // namespace velkoran::release
