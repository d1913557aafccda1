/*
 * Runs an HTTP server on a loopback port that records what it receives and replies with answers
 * set beforehand, and runs the utility against it. A test sets answers, runs a command and then
 * reads the recorded requests. The service turns each request into a record, and the daemon stores
 * it and picks the answer under one mutex, since the server and the test use both from different
 * threads. The utility finds the server through a configuration file written once the port is
 * known.
 */
#include "zavikctl/fake_daemon.h"

#include <cstdio>
#include <stdexcept>

#include "http/multipart.h"
#include "cmd/zavikctl/app.h"
#include "cmd/zavikctl/commands.h"
#include "testing/scoped_env.h"

namespace zavik::testing {

namespace {

// The whole body, or the read error's text in its place.
std::string readAll(http::BodyReader& body) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return out + "<read error: " + n.error().message() + ">";
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace

class FakeDaemon::Service : public http::Service {
 public:
  explicit Service(FakeDaemon& owner) : owner_(owner) {}

  void Serve(http::Request& req, http::Response& res) const override {
    ReceivedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.content_type = req.Header("Content-Type");
    rec.transfer_encoding = req.Header("Transfer-Encoding");
    // A multipart request fills parts and leaves body empty; any other request does the reverse.
    // Each part is read through before the reader moves to the next.
    if (auto boundary = http::MultipartBoundary(rec.content_type)) {
      http::MultipartReader reader(*req.body, *boundary);
      for (;;) {
        auto part = reader.NextPart();
        if (!part || !*part) break;
        ReceivedPart received{(*part)->name, (*part)->filename, (*part)->content_type, ""};
        char buf[64 << 10];
        for (;;) {
          auto n = reader.Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          received.content.append(buf, *n);
        }
        rec.parts.push_back(std::move(received));
      }
    } else {
      rec.body = readAll(*req.body);
    }
    owner_.Record(std::move(rec), res);
  }

 private:
  FakeDaemon& owner_;
};

FakeDaemon::FakeDaemon() {
  server_ = std::make_unique<http::HttpServer>(std::make_shared<Service>(*this));
  // Port 0 lets the system pick a free port, so the real one is known only after Listen succeeds.
  if (auto r = server_->Listen("127.0.0.1:0"); !r) {
    throw std::runtime_error("fake daemon: " + r.error().message());
  }
  port_ = server_->port();
  thread_ = std::thread([this] { (void)server_->Serve(); });
  config_path_ = dir_.Write("config.json", Daemon::ConfigJson(port_, dir_.path() + "/data",
                                                              ", \"tools_manifest\": \"" +
                                                                  dir_.path() + "/tools.json\""));
}

FakeDaemon::~FakeDaemon() {
  // Shutdown must come before the join, since the thread runs until Serve returns. Destroying a
  // thread that is still joinable would end the program.
  server_->Shutdown(std::chrono::seconds(5));
  thread_.join();
}

void FakeDaemon::Answer(const std::string& method, const std::string& target, CannedAnswer answer) {
  AnswerInTurn(method, target, {std::move(answer)});
}

void FakeDaemon::AnswerInTurn(const std::string& method, const std::string& target,
                              std::vector<CannedAnswer> answers) {
  std::lock_guard lock(mu_);
  // Setting answers for a route replaces those still waiting there.
  answers_[method + " " + target] = std::deque<CannedAnswer>(answers.begin(), answers.end());
}

std::vector<ReceivedRequest> FakeDaemon::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDaemon::Record(ReceivedRequest rec, http::Response& res) {
  CannedAnswer answer{404, "404 page not found\n", "text/plain; charset=utf-8"};
  {
    std::lock_guard lock(mu_);
    auto it = answers_.find(rec.method + " " + rec.target);
    if (it != answers_.end() && !it->second.empty()) {
      answer = it->second.front();
      // The last answer stays in the queue: with A and B set, three requests get A, B and B.
      if (it->second.size() > 1) it->second.pop_front();
    }
    requests_.push_back(std::move(rec));
  }
  res.status = answer.status;
  res.SetContent(answer.body, answer.content_type);
}

ProgramResult FakeDaemon::Run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinPath("zavikctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {"ZAVIK_CONFIG=" + config_path_});
}

// Calls the command inside the test process, which lets the caller supply the clock. The
// configuration path therefore goes into this process's own environment for the duration of the
// call.
ProgramResult FakeDaemon::Register(const std::vector<std::string>& args, sys::Clock& clock) {
  ScopedEnv config("ZAVIK_CONFIG", config_path_);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ctl::Streams io{.out = out, .err = err, .env = {.clock = &clock}};
  ctl::Status status = ctl::runRegister(args, io);
  ProgramResult r;
  if (status) {
    r.exit_code = *status;
  } else {
    r.exit_code = status.error().Status;
    if (!status.error().Message.empty()) {
      std::fputs(("error: " + status.error().Message + "\n").c_str(), err);
    }
  }
  for (auto [file, text] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
    // A stream that was just written must be flushed and repositioned before it can be read.
    std::fflush(file);
    std::rewind(file);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text->append(buf, n);
    std::fclose(file);
  }
  return r;
}

}  // namespace zavik::testing
