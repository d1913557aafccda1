#include "zavikctl/fake_daemon.h"

namespace zavik::testing {

FakeDaemon::FakeDaemon() {
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest rec;
    rec.body = req.body;
    Record(req, std::move(rec), res);
  };
  auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    ReceivedRequest rec;
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            rec.parts.push_back({part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            rec.parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        rec.body.append(data, n);
        return true;
      });
    }
    Record(req, std::move(rec), res);
  };
  server_.Get(".*", plain);
  server_.Delete(".*", plain);
  server_.Put(".*", plain);
  server_.Post(".*", streamed);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  config_path_ = dir_.Write("config.json", Daemon::ConfigJson(port_, dir_.path() + "/data",
                                                              ", \"tools_manifest\": \"" +
                                                                  dir_.path() + "/tools.json\""));
}

FakeDaemon::~FakeDaemon() {
  server_.stop();
  thread_.join();
}

void FakeDaemon::Answer(const std::string& method, const std::string& target, CannedAnswer answer) {
  AnswerInTurn(method, target, {std::move(answer)});
}

void FakeDaemon::AnswerInTurn(const std::string& method, const std::string& target,
                              std::vector<CannedAnswer> answers) {
  std::lock_guard lock(mu_);
  answers_[method + " " + target] = std::deque<CannedAnswer>(answers.begin(), answers.end());
}

std::vector<ReceivedRequest> FakeDaemon::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDaemon::Record(const httplib::Request& req, ReceivedRequest rec, httplib::Response& res) {
  rec.method = req.method;
  rec.target = req.target;
  rec.content_type = req.get_header_value("Content-Type");
  rec.transfer_encoding = req.get_header_value("Transfer-Encoding");
  CannedAnswer answer{404, "404 page not found\n", "text/plain; charset=utf-8"};
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(rec));
    auto it = answers_.find(req.method + " " + req.target);
    if (it != answers_.end() && !it->second.empty()) {
      answer = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type.c_str());
}

ProgramResult FakeDaemon::Run(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinPath("zavikctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, {"ZAVIK_CONFIG=" + config_path_});
}

}  // namespace zavik::testing
