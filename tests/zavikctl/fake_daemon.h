// A stand-in for zavik-server's local API in zavikctl tests: a loopback HTTP
// server that records every request and gives canned answers.
#pragma once

#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "sys/clock.h"
#include "testing/daemon.h"

namespace zavik::testing {

// One part of a multipart body, as received.
struct ReceivedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string content_type;
  std::string transfer_encoding;
  std::string body;  // empty for multipart bodies, see parts
  std::vector<ReceivedPart> parts;
};

struct CannedAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeDaemon {
 public:
  // Listens on a free loopback port and writes a configuration naming it.
  FakeDaemon();
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  // The answer to "METHOD TARGET"; requests without one get 404.
  void Answer(const std::string& method, const std::string& target, CannedAnswer answer);
  // Answers given in turn; the last one repeats.
  void AnswerInTurn(const std::string& method, const std::string& target,
                    std::vector<CannedAnswer> answers);

  std::vector<ReceivedRequest> Requests();

  // Runs the real zavikctl with ZAVIK_CONFIG naming this daemon.
  ProgramResult Run(const std::vector<std::string>& args);
  // Runs "zavikctl register" in this process with the clock given, so a
  // test decides how the waits between polls pass. The result reads as
  // Run's: the exit status, and "error: " and the message on err.
  ProgramResult Register(const std::vector<std::string>& args, sys::Clock& clock);

  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  const std::string& config_path() const { return config_path_; }

 private:
  class Service;
  void Record(ReceivedRequest rec, http::Response& res);

  TempDir dir_;
  std::string config_path_;
  std::unique_ptr<http::HttpServer> server_;
  int port_ = 0;
  std::thread thread_;

  std::mutex mu_;  // guards answers_ and requests_
  std::map<std::string, std::deque<CannedAnswer>> answers_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace zavik::testing
