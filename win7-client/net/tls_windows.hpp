// TLS over Schannel with our own trust decision: Schannel only does the
// handshake; the chain must end in one of the pinned roots and name the host,
// checked right after the handshake and before any request byte is sent.
#pragma once

#include <winsock2.h>
#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <wincrypt.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "security/core/error.hpp"
#include "win7-client/net/socket_windows.hpp"

namespace velkoran::net {

// The pinned roots in a store of their own; the system's roots are never read.
class RootStore {
 public:
  // Fails when not one certificate can be read from the PEM texts.
  static Result<std::shared_ptr<RootStore>> fromPem(const std::vector<std::string>& pems);
  ~RootStore();
  HCERTSTORE get() const { return store_; }

 private:
  HCERTSTORE store_ = nullptr;
};

class TlsSession {
 public:
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  static Result<std::unique_ptr<TlsSession>> connect(Socket socket, const std::string& host,
                                                     std::shared_ptr<RootStore> roots,
                                                     Deadline deadline);

  // Decrypted bytes, 0 at the end of the stream, or nullopt when more must
  // arrive first. Never waits: wait with waitReadable, then ask again.
  Result<std::optional<std::size_t>> readNow(void* buffer, std::size_t size);
  Status writeAll(const void* data, std::size_t size, Deadline deadline);
  bool closedWhileIdle() const;

  // Only the socket is touched, never the TLS state, so these may run on
  // another thread beside any call above.
  Status waitReadable(Deadline deadline) const { return socket_.waitReadable(deadline); }
  void shutdown() { socket_.shutdown(); }

 private:
  TlsSession(Socket socket, std::shared_ptr<RootStore> roots);
  Status handshake(const std::string& host, Deadline deadline);
  Status verifyPeer(const std::string& host);
  Status receiveMore(Deadline deadline);
  Result<bool> receiveNow();
  Status decryptRecord();

  Socket socket_;
  std::shared_ptr<RootStore> roots_;
  CredHandle credentials_{};
  bool haveCredentials_ = false;
  CtxtHandle context_{};
  bool haveContext_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::vector<char> encrypted_;  // received, not yet decrypted
  std::vector<char> plain_;      // decrypted, not yet read
  std::size_t plainOffset_ = 0;
  bool recordIncomplete_ = false;  // encrypted_ holds only part of a record
  bool ended_ = false;
};

}  // namespace velkoran::net
