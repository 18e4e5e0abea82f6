// Test support: the known answers of the crypto tests, written as hex in the
// tests and in testdata/.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "security/core/json_text.hpp"

namespace velkoran::protocol::crypto::vectors {

inline std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline json::Value readTestData(std::string_view name) {
  std::ifstream in(std::string(VELKORAN_TESTDATA_DIR) + "/" + std::string(name));
  std::stringstream buffer;
  buffer << in.rdbuf();
  return json::Value::parse(buffer.str());
}

}  // namespace velkoran::protocol::crypto::vectors
