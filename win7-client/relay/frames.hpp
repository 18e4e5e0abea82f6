// Relay frames: reading them from the connection, the frames this client
// writes, and the one writer every frame of a connection goes through.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "security/core/error.hpp"
#include "security/core/json_text.hpp"
#include "win7-client/relay/node.hpp"

namespace velkoran::relay {

// The next message as a JSON object; any other message is a read failure.
Result<json::Value> readFrame(net::WebSocket& socket, net::Deadline deadline);

std::string frameType(const json::Value& frame);
// The frame's "job_id" when it is a text, else empty.
std::string jobIdOf(const json::Value& frame);
// Whether the frame's `key` is the text `want` / the value true; absent or of
// another type counts as neither.
bool textIs(const json::Value& frame, std::string_view key, std::string_view want);
bool isTrue(const json::Value& frame, std::string_view key);
// The command's "text" decoded as a JSON object; an empty table when it is not one.
json::Value commandText(const json::Value& frame);

json::Value jobState(const std::string& jobId, std::string_view state, std::string_view detail);
json::Value snapshotFrame(const Node& node);

// Serialises the writes of one connection: the session loop and its
// keep-alive task both write, each frame whole and within its own deadline.
class FrameWriter {
 public:
  FrameWriter(net::WebSocket& socket, std::chrono::milliseconds limit)
      : socket_(socket), limit_(limit) {}
  Status send(const json::Value& frame);

 private:
  std::mutex mu_;
  net::WebSocket& socket_;  // not owned
  const std::chrono::milliseconds limit_;
};

}  // namespace velkoran::relay
