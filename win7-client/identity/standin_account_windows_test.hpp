// Test support: a fresh account at the service stand-in and a client bound to
// a fresh store of real sealed records, opened as a start of the program would.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "win7-client/identity/pairing.hpp"
#include "win7-client/identity/remembered_signin.hpp"
#include "win7-client/identity/upkeep.hpp"
#include "win7-client/net/standin_windows_test.hpp"
#include "win7-client/net/transport_windows.hpp"
#include "win7-client/service/accounts.hpp"
#include "win7-client/service/client_windows.hpp"
#include "win7-client/storage/profile_layout.hpp"
#include "win7-client/storage/records.hpp"

namespace velkoran::identity {

inline constexpr std::string_view kStandInPassword = "password-Secret-42";

class StandInAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standIn_ = net::StandIn::fromEnvironment();
    ASSERT_NE(standIn_.port(), 0);
    standIn_.reset();
    user_ = "user-" + storage::randomID().substr(0, 8);
    account_ = standIn_.call("POST", "accounts", {{"username", user_}, {"password", kStandInPassword}});
    store_ = std::filesystem::temp_directory_path() / ("store-" + storage::randomID().substr(0, 12));
    open();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(store_, ec);
  }

  // A new client on the same store, as after a restart of the program.
  void open() {
    auto transport = net::newHttpTransport({net::pinnedRootPems()});
    ASSERT_TRUE(transport);
    client_ = std::make_unique<service::Client>(standIn_.base(), std::move(*transport),
                                             service::systemPlatform());
    service::bindAccountStore(*client_, store_);
    service::IdentityState state;
    if (storage::loadRecord(store_ / storage::kIdentity, state)) client_->identity() = state;
    service::Session session;
    if (storage::loadRecord(store_ / storage::kSession, session)) client_->setSession(session);
    client_->setUpkeep(std::make_unique<identity::DeviceUpkeep>(*client_));
  }

  static std::string text(const Status& s) { return s ? "ok" : s.error().text; }
  template <class T>
  static std::string text(const Result<T>& r) { return r ? "ok" : r.error().text; }

  net::StandIn standIn_;
  std::string user_;
  json::Value account_;
  std::filesystem::path store_;
  std::unique_ptr<service::Client> client_;
};

}  // namespace velkoran::identity
