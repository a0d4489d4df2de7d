// The server's orderly end, through the binary: on SIGTERM or SIGINT it
// refuses new connections, finishes the request in flight (an upload whose
// body is still arriving), checkpoints the database and exits 0 after
// "Shutting down" and "Stopped"; a request that outlasts
// server.shutdown_timeout is cut short and counted; a second signal ends the
// process at once.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/process.h"
#include "support/sign_in.h"
#include "support/wait.h"

namespace orvanta {
namespace {

using testing::ChildProcess;
using testing::HttpClient;
using testing::TempDir;

constexpr const char* kOwnerKey = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";
constexpr std::string_view kBoundary = "XyZzYboundary";

// The log entry with this message, or null.
nlohmann::json entry(const std::string& err, std::string_view msg) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) return j;
  }
  return nullptr;
}

class Shutdown : public ::testing::Test {
 protected:
  void start(const std::string& config = "") {
    if (!config.empty()) testing::WriteFile(cwd_ / "config.yaml", config);
    testing::ProcessOptions opts;
    opts.cwd = cwd_.path();
    opts.env = {{"HOME", home_.path().string()}};
    opts.unset_env = {"ORVANTA_PASSWORD", "ORVANTA_SERVER_PORT", "ORVANTA_DB.PATH"};
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{testing::ServerBinary(), "-password", "secret", "-port", std::to_string(port_)},
        opts);
    ASSERT_TRUE(server_->WaitForOutput("Listening and serving HTTP")) << server_->Stderr();
    token_ = testing::SignIn(static_cast<uint16_t>(port_), kOwnerKey);
    ASSERT_FALSE(token_.empty());
    auto made = testing::HttpRequest(port_, "POST", "/api/bots", {{"Authorization", "Bearer " + token_}},
                                     R"({"name":"late"})");
    ASSERT_EQ(made.status, 201) << made.body;
    botID_ = nlohmann::json::parse(made.body)["id"].get<int64_t>();
  }

  // Sends an upload's head and the first part of its body; the rest is
  // returned for the caller to send.
  std::string beginUpload(HttpClient& client) {
    std::string body = "--" + std::string(kBoundary) +
                       "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"late.jpg\"\r\n"
                       "Content-Type: image/jpeg\r\n\r\n" +
                       std::string(64 * 1024, 'j') + "\r\n--" + std::string(kBoundary) + "--\r\n";
    std::string head = "POST /api/content/" + std::to_string(botID_) +
                       "/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                       "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_TRUE(client.SendRaw(head + body.substr(0, 1000)));
    // The server has the request in hand once the upload's temporary file
    // is there.
    EXPECT_TRUE(testing::WaitFor([&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(botDir(), ec)) {
        if (e.path().filename().string().starts_with(".orvanta-upload-")) return true;
      }
      return false;
    }));
    return body.substr(1000);
  }
  std::filesystem::path botDir() const { return cwd_ / "content" / ("bot_" + std::to_string(botID_)); }

  TempDir cwd_, home_;
  const int port_ = testing::FreePort();
  std::unique_ptr<ChildProcess> server_;
  std::string token_;
  int64_t botID_ = 0;
};

TEST_F(Shutdown, FinishesTheRequestInFlightThenExitsZero) {
  start();
  HttpClient upload(static_cast<uint16_t>(port_));
  const std::string rest = beginUpload(upload);
  server_->Kill(SIGTERM);
  ASSERT_TRUE(server_->WaitForOutput("Shutting down")) << server_->Stderr();
  // No new connection from now on.
  ASSERT_TRUE(testing::WaitFor([&] { return !HttpClient(static_cast<uint16_t>(port_)).Connected(); }));

  ASSERT_TRUE(upload.SendRaw(rest));
  auto answer = upload.ReadResponse();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("Connection"), "close");

  auto result = server_->Wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto shutting = entry(result.err, "Shutting down");
  EXPECT_EQ(shutting.value("signal", ""), "SIGTERM");
  const auto stopped = entry(result.err, "Stopped");
  ASSERT_TRUE(stopped.is_object()) << result.err;
  EXPECT_EQ(stopped["requests_cut_short"], 0);
  EXPECT_EQ(stopped["runs_cut_short"], 0);
  EXPECT_TRUE(entry(result.err, "Failed to checkpoint database").is_null()) << result.err;
  // The upload was stored, and the database file alone holds everything.
  EXPECT_TRUE(std::filesystem::exists(cwd_ / "content" / ("bot_" + std::to_string(botID_)) / "late.jpg"));
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(cwd_ / "orvanta.db-wal", ec), 0u);
}

TEST_F(Shutdown, ARequestPastTheTimeoutIsCutShort) {
  start("server:\n  shutdown_timeout: 0.2\n");
  HttpClient upload(static_cast<uint16_t>(port_));
  beginUpload(upload);  // never finished
  server_->Kill(SIGINT);
  auto result = server_->Wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(entry(result.err, "Shutting down").value("signal", ""), "SIGINT");
  EXPECT_EQ(entry(result.err, "Stopped")["requests_cut_short"], 1) << result.err;
  EXPECT_FALSE(std::filesystem::exists(cwd_ / "content" / ("bot_" + std::to_string(botID_)) / "late.jpg"));
}

TEST_F(Shutdown, ASecondSignalEndsItAtOnce) {
  start();
  HttpClient upload(static_cast<uint16_t>(port_));
  beginUpload(upload);  // holds the orderly end for its 30 seconds
  server_->Kill(SIGTERM);
  ASSERT_TRUE(server_->WaitForOutput("Shutting down")) << server_->Stderr();
  server_->Kill(SIGTERM);
  auto result = server_->Wait(std::chrono::seconds(10));
  EXPECT_EQ(result.signal, SIGTERM) << result.err;
  EXPECT_TRUE(entry(result.err, "Stopped").is_null());
}

}  // namespace
}  // namespace orvanta
