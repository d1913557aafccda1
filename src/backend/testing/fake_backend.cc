/*
 * Runs an HTTP server on its own thread and lets a test script its answers and inspect what
 * arrived. Service copies an incoming request into a Recorded, stores it under the mutex, wakes
 * waiters, and then runs the scripted handler or answers 404. The test side reaches the same State
 * through On, Requests and WaitForRequests, so both sides take its mutex.
 */
#include "backend/testing/fake_backend.h"

#include <condition_variable>


namespace zavik::backend::testing {

struct FakeBackend::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Handler> handlers;  // "METHOD PATH"
  std::vector<Recorded> requests;
};

class FakeBackend::Service : public http::Service {
 public:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void Serve(http::Request& req, http::Response& res) const override {
    Recorded r;
    r.method = req.method;
    r.target = req.target;
    r.path = std::string(req.Path());
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    char buf[64 << 10];
    for (;;) {
      // A read error ends the loop just as the end of the body does, and the bytes read so far are
      // still recorded.
      auto n = req.body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      r.body.append(buf, *n);
    }
    Handler handler;
    {
      std::lock_guard lock(state_->mu);
      state_->requests.push_back(r);
      // The handler is copied out under the lock and called after its release, so one that blocks
      // does not hold up On, Requests or other waiters.
      if (auto it = state_->handlers.find(r.method + " " + r.path); it != state_->handlers.end()) {
        handler = it->second;
      }
      // Waiters wake before the answer is written, so a recorded request may still be unanswered.
      state_->cv.notify_all();
    }
    if (!handler) {
      res.status = 404;
      res.SetContent("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    handler(r, res);
  }

 private:
  std::shared_ptr<State> state_;
};

FakeBackend::FakeBackend()
    : state_(std::make_shared<State>()),
      server_(std::make_unique<http::HttpServer>(std::make_shared<Service>(state_))) {
  // Port 0 asks the system for a free port, which URL() reads back from the server.
  if (auto r = server_->Listen("127.0.0.1:0"); !r) std::abort();
  serving_ = std::thread([this] { (void)server_->Serve(); });
}

FakeBackend::~FakeBackend() {
  // The thread is inside Serve, so the server is told to stop before the join.
  server_->Shutdown(std::chrono::seconds(1));
  serving_.join();
}

std::string FakeBackend::URL() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

void FakeBackend::On(const std::string& method, const std::string& path, int status,
                     std::string body) {
  On(method, path, [status, body](const Recorded&, http::Response& res) {
    res.status = status;
    res.SetContent(body, "application/json");
  });
}

void FakeBackend::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mu);
  // Assignment replaces an earlier script for the same method and path.
  state_->handlers[method + " " + path] = std::move(handler);
}

std::vector<FakeBackend::Recorded> FakeBackend::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<FakeBackend::Recorded> FakeBackend::Requests(const std::string& method,
                                                         const std::string& path) const {
  std::vector<Recorded> out;
  // Requests() returns a copy, so its entries can be moved from without touching the stored ones.
  for (auto& r : Requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

bool FakeBackend::WaitForRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The count is tested before sleeping, so requests that came earlier count too. The result is
  // false if the timeout passes with fewer than n.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

}  // namespace zavik::backend::testing
