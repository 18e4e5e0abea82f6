/*
 * Runs a TLS 1.2 client session over a Socket with Schannel and judges the server's certificate
 * itself. connect performs the handshake, then checks the chain against the given roots and the
 * host name, and only then hands the session out. From there on, bytes from the socket collect in
 * encrypted_, decryptRecord turns one record at a time into plain_, and readNow deals that out,
 * while writeAll seals records in the other direction. The handshake may leave bytes in
 * encrypted_, and reading starts with those.
 */
#include "win7-client/net/tls_windows.hpp"

#include <schannel.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "win7-client/base/text.hpp"

namespace velkoran::net {
namespace {

// Bounds one read, not one record: reads append to encrypted_, so a record longer than these
// 16,896 bytes is completed by later reads.
constexpr std::size_t kReadChunk = 16 * 1024 + 512;
// From wininet.h: the SSL policy must not judge the root, which we already did.
constexpr DWORD kIgnoreUnknownCa = 0x00000100;

// The status is a signed number, printed as unsigned to give its usual form, such as 0x80090318.
// Eight digits and the terminator fit the buffer.
std::string securityError(const char* op, SECURITY_STATUS status) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08lx", static_cast<unsigned long>(status));
  return std::string(op) + " failed (0x" + buffer + ")";
}

// Releases a buffer that Schannel allocated for us.
struct ContextBuffer {
  void* data = nullptr;
  ~ContextBuffer() {
    if (data) FreeContextBuffer(data);
  }
};

}  // namespace

// Collects the roots in a memory store of their own. A text that does not decode, or does not hold
// a certificate, is skipped; the call fails when the store cannot be opened or when not one root
// was added, so an empty list fails too.
Result<std::shared_ptr<RootStore>> RootStore::fromPem(const std::vector<std::string>& pems) {
  // Owned before the store is opened, so the destructor closes the store on the failure return at
  // the end as well.
  auto roots = std::shared_ptr<RootStore>(new RootStore);
  roots->store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!roots->store_) return fail("certificate store unavailable");
  int added = 0;
  for (const auto& pem : pems) {
    DWORD size = 0;
    // Without a buffer the call only reports the decoded size. The second call fills the vector
    // and sets size to the bytes written.
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr))
      continue;
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(roots->store_, X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  if (added == 0) return fail("invalid bundled public roots");
  return roots;
}

RootStore::~RootStore() {
  if (store_) CertCloseStore(store_, 0);
}

TlsSession::TlsSession(Socket socket, std::shared_ptr<RootStore> roots)
    : socket_(std::move(socket)), roots_(std::move(roots)) {}

// A handshake can fail at any step, so the flags tell which handles were really obtained. The
// context goes before the credentials it was made from.
TlsSession::~TlsSession() {
  if (haveContext_) DeleteSecurityContext(&context_);
  if (haveCredentials_) FreeCredentialsHandle(&credentials_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::connect(Socket socket, const std::string& host,
                                                        std::shared_ptr<RootStore> roots,
                                                        Deadline deadline) {
  std::unique_ptr<TlsSession> session(new TlsSession(std::move(socket), std::move(roots)));
  if (auto ok = session->handshake(host, deadline); !ok) return std::unexpected(ok.error());
  // Schannel was told to leave the certificate alone, so this check has to pass before any
  // application data is sent or read.
  if (auto ok = session->verifyPeer(host); !ok) return std::unexpected(ok.error());
  return session;
}

// Waits for more handshake bytes and appends them to encrypted_. The buffer is enlarged first and
// then cut to what arrived: 5 bytes held and 100 received go from 5 to 16,901 to 105. On an error
// or a close it returns to its old length.
Status TlsSession::receiveMore(Deadline deadline) {
  const std::size_t old = encrypted_.size();
  encrypted_.resize(old + kReadChunk);
  auto got = socket_.readSome(encrypted_.data() + old, kReadChunk, deadline);
  encrypted_.resize(old + (got ? *got : 0));
  if (!got) return std::unexpected(got.error());
  if (*got == 0) return fail("connection closed during TLS");
  return {};
}

Status TlsSession::handshake(const std::string& host, Deadline deadline) {
  // Windows 7 offers TLS 1.2 only when asked; the certificate is ours to check.
  SCHANNEL_CRED cred{};
  cred.dwVersion = SCHANNEL_CRED_VERSION;
  cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  // SCH_CRED_NO_DEFAULT_CREDS keeps Schannel from choosing a client certificate from the user's
  // store by itself.
  cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  SECURITY_STATUS status =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                nullptr, &cred, nullptr, nullptr, &credentials_, nullptr);
  if (status != SEC_E_OK) return fail(securityError("AcquireCredentialsHandle", status));
  haveCredentials_ = true;

  const std::u16string wideHost = base::utf8ToUtf16(host);
  // wchar_t is 16 bits wide on Windows, so the UTF-16 units carry over one to one.
  std::wstring target(wideHost.begin(), wideHost.end());
  const DWORD flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                      ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
  bool first = true;
  // Each round gives Schannel the bytes collected so far and sends the token it returns. The first
  // call has neither context nor input; later ones pass the context that call created. The loop
  // ends at SEC_E_OK or returns on an error.
  for (;;) {
    // The empty second buffer is where Schannel reports unused input, by changing its type to
    // SECBUFFER_EXTRA and setting its count.
    SecBuffer inBuffers[2] = {
        {static_cast<unsigned long>(encrypted_.size()), SECBUFFER_TOKEN, encrypted_.data()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
    DWORD attributes = 0;
    status = InitializeSecurityContextW(&credentials_, first ? nullptr : &context_, target.data(),
                                        flags, 0, 0, first ? nullptr : &inDesc, 0, &context_,
                                        &outDesc, &attributes, nullptr);
    // From here on the context exists and must be deleted, even if a later round fails.
    if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) haveContext_ = true;
    first = false;
    // ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate the token, and this owner frees it on each
    // way out of the round, including continue.
    ContextBuffer token{outBuffer.pvBuffer};

    // Only part of a message has arrived. The input stays as it is, more is appended, and the same
    // call is repeated with the longer buffer.
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      if (auto ok = receiveMore(deadline); !ok) return ok;
      continue;
    }
    // SEC_I_INCOMPLETE_CREDENTIALS means the server asked for a client certificate. The next round
    // repeats the call with the same input, which goes on without one; that is why the input is
    // not cleared for this status below.
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED &&
        status != SEC_I_INCOMPLETE_CREDENTIALS)
      return fail(securityError("TLS handshake", status));
    if (outBuffer.cbBuffer > 0 && outBuffer.pvBuffer) {
      if (auto ok = socket_.writeAll(outBuffer.pvBuffer, outBuffer.cbBuffer, deadline); !ok)
        return ok;
    }
    // What Schannel did not consume belongs to the next round (or, at the
    // end, to the first application record).
    if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
      // The count covers the unused bytes at the end: with 300 held and 80 unused, the first 220
      // are erased.
      encrypted_.erase(encrypted_.begin(), encrypted_.end() - inBuffers[1].cbBuffer);
    } else if (status != SEC_I_INCOMPLETE_CREDENTIALS) {
      encrypted_.clear();
    }
    if (status == SEC_E_OK) break;
    // Reads only when nothing is left over. Remaining bytes may already hold the server's next
    // message, and waiting for more could then last until the deadline.
    if (status == SEC_I_CONTINUE_NEEDED && encrypted_.empty()) {
      if (auto ok = receiveMore(deadline); !ok) return ok;
    }
  }
  // writeAll needs these sizes to lay out its records, and they are available only once the
  // handshake is complete.
  status = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
  if (status != SEC_E_OK) return fail(securityError("QueryContextAttributes", status));
  return {};
}

// Builds a chain from the server's certificate to a pinned root, then compares the host name. Each
// Windows object gets an owner as soon as it exists, so an early return frees what was made so
// far, in the order chain, engine, leaf.
Status TlsSession::verifyPeer(const std::string& host) {
  PCCERT_CONTEXT raw = nullptr;
  SECURITY_STATUS status =
      QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
  if (status != SEC_E_OK || !raw) return fail("server sent no certificate");
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> leaf(
      raw, CertFreeCertificateContext);

  // An engine whose only roots are the pinned ones. Windows 7 knows the
  // configuration only up to hExclusiveTrustedPeople; a larger cbSize is
  // refused there and under Wine.
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) +
                  sizeof(config.hExclusiveTrustedPeople);
  config.hExclusiveRoot = roots_->get();
  HCERTCHAINENGINE engine = nullptr;
  if (!CertCreateCertificateChainEngine(&config, &engine)) return fail("chain engine unavailable");
  std::unique_ptr<void, decltype(&CertFreeCertificateChainEngine)> engineOwner(
      engine, CertFreeCertificateChainEngine);

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // The intermediates are those the server sent.
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The null after the leaf stands for the current time, so an expired certificate sets an error
  // bit in the chain's status.
  if (!CertGetCertificateChain(engine, leaf.get(), nullptr, leaf->hCertStore, &para, 0, nullptr,
                               &chain))
    return fail("certificate chain could not be built");
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainOwner(
      chain, CertFreeCertificateChain);
  // Any error bit refuses: another root, expiry, a broken signature. No
  // revocation check is asked for, so no revocation bit can stand in the way.
  if (chain->TrustStatus.dwErrorStatus != 0)
    return fail("certificate chain refused (" + std::to_string(chain->TrustStatus.dwErrorStatus) +
                ")");

  // Trust is decided above; the SSL policy is used for the host name only.
  const std::u16string wideHost = base::utf8ToUtf16(host);
  std::wstring name(wideHost.begin(), wideHost.end());
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = kIgnoreUnknownCa;
  // Points into name, which therefore has to live until the policy call below is done.
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  // The return value only says whether the policy could be checked; the verdict itself is in
  // dwError, so both are tested.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict) ||
      verdict.dwError != 0)
    return fail("certificate does not name " + host);
  return {};
}

// Hands out decrypted bytes and turns to the next record only when plain_ is used up. It gives 0
// after the peer's close_notify and nullopt when the socket has nothing yet.
Result<std::optional<std::size_t>> TlsSession::readNow(void* buffer, std::size_t size) {
  // A loop, because a record may be incomplete or carry no plaintext, and returning 0 for it would
  // look like the end of the stream.
  while (plainOffset_ == plain_.size()) {
    if (ended_) return std::size_t{0};
    // Held bytes are tried before the socket, since one read may bring several records.
    // recordIncomplete_ marks bytes that were already tried in vain; without it the loop would try
    // them again endlessly.
    if (encrypted_.empty() || recordIncomplete_) {
      auto arrived = receiveNow();
      if (!arrived) return std::unexpected(arrived.error());
      if (!*arrived) return std::nullopt;
      recordIncomplete_ = false;
    }
    if (auto ok = decryptRecord(); !ok) return std::unexpected(ok.error());
  }
  // With 1,000 bytes decrypted and a buffer of 400, three calls return 400, 400 and 200.
  const std::size_t n = std::min(size, plain_.size() - plainOffset_);
  std::memcpy(buffer, plain_.data() + plainOffset_, n);
  plainOffset_ += n;
  return n;
}

// Appends what the socket holds now; false when nothing has arrived yet.
Result<bool> TlsSession::receiveNow() {
  const std::size_t old = encrypted_.size();
  encrypted_.resize(old + kReadChunk);
  auto got = socket_.readNow(encrypted_.data() + old, kReadChunk);
  encrypted_.resize(old + (got && *got ? **got : 0));
  if (!got) return std::unexpected(got.error());
  if (!*got) return false;
  // Only close_notify counts as a regular end. A bare TCP close is an error, so a stream cut short
  // is not mistaken for a complete one.
  if (**got == 0)
    return fail(old == 0 ? "connection closed without TLS close" : "connection closed during TLS");
  return true;
}

// Decrypts the first record of encrypted_ into plain_, or notes that the
// record is not complete yet.
Status TlsSession::decryptRecord() {
  // DecryptMessage works in place and relabels these buffers. One goes in as data and three are
  // spare; afterwards they describe the header, the plaintext, the trailer and any bytes that
  // follow the record.
  SecBuffer buffers[4] = {
      {static_cast<unsigned long>(encrypted_.size()), SECBUFFER_DATA, encrypted_.data()},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr},
      {0, SECBUFFER_EMPTY, nullptr}};
  SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
  const SECURITY_STATUS status = DecryptMessage(&context_, &desc, 0, nullptr);
  if (status == SEC_E_INCOMPLETE_MESSAGE) {
    recordIncomplete_ = true;
    return {};
  }
  if (status == SEC_I_CONTEXT_EXPIRED) {  // the peer's close_notify
    ended_ = true;
    encrypted_.clear();
    return {};
  }
  // A request to renegotiate, SEC_I_RENEGOTIATE, ends here as a failure too.
  if (status != SEC_E_OK) return fail(securityError("DecryptMessage", status));
  plain_.clear();
  plainOffset_ = 0;
  // The returned pointers lead into encrypted_, so the plaintext and the remaining bytes are
  // copied out before it is replaced.
  std::vector<char> extra;
  for (const auto& b : buffers) {
    if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
      const char* p = static_cast<const char*>(b.pvBuffer);
      plain_.assign(p, p + b.cbBuffer);
    } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
      const char* p = static_cast<const char*>(b.pvBuffer);
      extra.assign(p, p + b.cbBuffer);
    }
  }
  encrypted_ = std::move(extra);
  return {};
}

// Cuts the data into records of at most cbMaximumMessage bytes and sends them one after another
// under the same deadline. With a maximum of 16,384, 40,000 bytes go out as 16,384, 16,384 and
// 7,232. A failure may leave earlier records already sent.
Status TlsSession::writeAll(const void* data, std::size_t size, Deadline deadline) {
  const char* p = static_cast<const char*>(data);
  std::vector<char> record;
  while (size > 0) {
    const std::size_t chunk = std::min<std::size_t>(size, sizes_.cbMaximumMessage);
    record.resize(sizes_.cbHeader + chunk + sizes_.cbTrailer);
    std::memcpy(record.data() + sizes_.cbHeader, p, chunk);
    // Header, data and trailer lie side by side in one buffer, so the record is sealed in place
    // and goes out in a single write.
    SecBuffer buffers[4] = {
        {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + chunk},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = EncryptMessage(&context_, 0, &desc, 0);
    if (status != SEC_E_OK) return fail(securityError("EncryptMessage", status));
    // The trailer may turn out shorter than the room reserved for it, so the length comes from the
    // counts EncryptMessage set and not from record.size().
    const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (auto ok = socket_.writeAll(record.data(), total, deadline); !ok) return ok;
    p += chunk;
    size -= chunk;
  }
  return {};
}

// Bytes already moved into encrypted_ no longer make the socket readable, so they are checked here
// besides the socket's own test.
bool TlsSession::closedWhileIdle() const {
  return ended_ || !encrypted_.empty() || socket_.closedWhileIdle();
}

}  // namespace velkoran::net
