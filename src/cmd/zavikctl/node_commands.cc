// status, hardware, software, catalog, runtime, config, version, and the
// node's drain.
#include <optional>

#include <fmt/format.h>

#include "base/version.h"
#include "cmd/zavikctl/bytes.h"
#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/local.h"
#include "cmd/zavikctl/output.h"
#include "hardware/hardware.h"
#include "tools/detect.h"
#include "tools/manifest.h"

namespace zavik::ctl {

namespace {

// Answers questions about the node, such as its hardware, tools, settings and version, and
// switches its draining on and off. Most commands take the daemon's URL, fetch a JSON document and
// print it or decode it into records for a report or table. With --local, hardware and software
// fill the same records from detection on this machine, so both sources share one printing
// function. Where io.json is honoured, the document is printed before any decoding into records.
// Errors return early, and 0 means the answer was printed or confirmed.
void printHardwareReport(std::FILE* stream, const hardware::Info& h) {
  std::string out;
  out += fmt::format("OS:            {}/{}\n", Printable(h.OS), Printable(h.Architecture));
  out += fmt::format("Kernel:        {}\n", Printable(h.Kernel));
  out += fmt::format("Hostname:      {}\n", Printable(h.Hostname));
  out += fmt::format("CPU:           {}\n", Printable(h.CPUModel));
  out += fmt::format("Physical cores:{}\n", h.PhysicalCores);
  out += fmt::format("Logical CPUs:  {}\n", h.LogicalCPUs);
  out += fmt::format("Memory:        {}\n", HumanGiB(h.MemoryBytes));
  out += fmt::format("Storage total: {}\n", HumanGiB(h.StorageTotalBytes));
  out += fmt::format("Storage free:  {}\n", HumanGiB(h.StorageFreeBytes));
  if (h.GPUs.empty()) out += "GPU:           none detected\n";
  for (size_t i = 0; i < h.GPUs.size(); ++i) {
    const hardware::GPU& g = h.GPUs[i];
    // A size of 0 leaves the VRAM part out instead of showing an amount of zero.
    std::string vram =
        g.MemoryBytes != 0 ? " | VRAM " + HumanGiB(g.MemoryBytes) : std::string();
    // Numbering here starts at 1, while the indexes of "resources set --gpu" start at 0: "GPU 1"
    // in this report is index 0 there.
    out += fmt::format("GPU {}:         {} \u2014 {}{}\n", i + 1, Printable(g.Vendor),
                       Printable(g.Model), vram);
  }
  Print(stream, out);
}

// Pad does not shorten, so an ID longer than 16 characters pushes the later columns of its row to
// the right instead of losing text.
void printToolTable(std::FILE* stream, const std::vector<tools::Status>& statuses) {
  std::string out =
      fmt::format("{} {} {} {}\n", Pad("ID", 16), Pad("NAME", 28), Pad("STATUS", 10), "PATH");
  for (const auto& s : statuses) {
    // Disabled is tested first, so a tool that is switched off shows DISABLED even when it is
    // available.
    std::string_view word = !s.Tool.Enabled ? "DISABLED" : s.Available ? "READY" : "MISSING";
    out += fmt::format("{} {} {} {}\n", Pad(s.Tool.ID, 16), Pad(s.Tool.Name, 28), Pad(word, 10),
                       s.Path);
  }
  Print(stream, out);
}

// Only the first argument is looked at; in any later position "--local" has no effect and the
// daemon is asked.
bool isLocal(const Args& args) { return !args.empty() && args[0] == "--local"; }

// The daemon's answer at url as one JSON document; errors carry the
// prefixes the command shows.
Outcome<Json> daemonDocument(const std::string& url, std::string_view parse_prefix) {
  auto body = get(url);
  if (!body) return fail("zAvik Server is not responding: " + body.error().message());
  auto parsed = parseBody(*body);
  if (!parsed) return fail(std::string(parse_prefix) + parsed.error().message());
  // Moves the parsed document out of the result, which saves copying a whole JSON tree.
  return *std::move(parsed);
}

// The daemon's answer to a drain or a resume: {"draining": <bool>}.
struct DrainAnswer {
  // Optional, so that an answer without a value stays distinct from false; runNode reports that
  // case as "none".
  std::optional<bool> Draining;
};

// Decoding goes through this table, so a new member of DrainAnswer is filled only once it has a
// Field here.
constexpr RecordFields kDrainAnswerFields{
    "DrainAnswer",
    Field{"draining", &DrainAnswer::Draining},
};

Result<void> FromJson(const Json& j, DrainAnswer& a) { return kDrainAnswerFields.Decode(j, a); }

}  // namespace

Status runStatus(const Args&, const Streams& io) {
  auto url = daemonURL("/v1/status");
  if (!url) return std::unexpected(url.error());
  auto body = get(*url);
  // body is handed over unchecked, so the dereference below relies on printAnswer returning an
  // error for a failed request.
  if (auto r = printAnswer(io.out, body); !r) return std::unexpected(r.error());
  // The note does not change the exit code: a node that is not ready still ends with 0.
  NoteIfNotReady(*body, io);
  return 0;
}

Status runRuntime(const Args&, const Streams& io) {
  if (auto r = showGET(io.out, "/v1/runtime"); !r) return std::unexpected(r.error());
  return 0;
}

Status runVersion(const Args&, const Streams& io) {
  Print(io.out, fmt::format("zavikctl {}\n", kVersion));
  return 0;
}

// Shows the configuration as this process loads it; the daemon is not asked, so this works while
// it is down.
Status runConfig(const Args&, const Streams& io) {
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  Print(io.out, EncodeIndented(config::ToJson(*cfg)));
  return 0;
}

Status runHardware(const Args& args, const Streams& io) {
  hardware::Info info;
  if (isLocal(args)) {
    info = LocalHardware(io.env);
    if (io.json) {
      Print(io.out, prettyValue(EncodeValue(info)));
      return 0;
    }
  } else {
    auto url = daemonURL("/v1/hardware");
    if (!url) return std::unexpected(url.error());
    auto doc = daemonDocument(*url, "invalid hardware response: ");
    if (!doc) return std::unexpected(doc.error());
    // Printing the document as received keeps fields that hardware::Info does not know, and a
    // record that would not decode can still be shown.
    if (io.json) {
      Print(io.out, prettyValue(*doc));
      return 0;
    }
    if (auto r = DecodeValue(*doc, info, ""); !r) {
      return fail("invalid hardware response: " + r.error().message());
    }
  }
  printHardwareReport(io.out, info);
  return 0;
}

Status runSoftware(const Args& args, const Streams& io) {
  // Loaded for both sources although only --local uses the manifest path, so a broken
  // configuration stops the command before any request.
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  std::vector<tools::Status> statuses;
  if (isLocal(args)) {
    auto local = LocalTools(cfg->ToolsManifest, io.env);
    if (!local) return fail(local.error().message());
    statuses = *std::move(local);
    if (io.json) {
      Print(io.out, prettyValue(EncodeValue(statuses)));
      return 0;
    }
  } else {
    auto url = daemonURL("/v1/tools");
    if (!url) return std::unexpected(url.error());
    auto doc = daemonDocument(*url, "");
    if (!doc) return std::unexpected(doc.error());
    if (io.json) {
      Print(io.out, prettyValue(*doc));
      return 0;
    }
    if (auto r = DecodeValue(*doc, statuses, ""); !r) return fail(r.error().message());
  }
  printToolTable(io.out, statuses);
  return 0;
}

Status runCatalog(const Args&, const Streams& io) {
  auto url = daemonURL("/v1/catalog");
  if (!url) return std::unexpected(url.error());
  auto body = get(*url);
  if (!body) return fail(body.error().message());
  if (io.json) {
    Print(io.out, prettyJSON(*body));
    return 0;
  }
  tools::Manifest manifest;
  if (!decodeBody(*body, manifest)) return fail("invalid catalog response");
  std::string out = fmt::format("zAvik Tool Catalog \u2014 {} tools\n\n", manifest.Tools.size());
  out += fmt::format("{} {} {} {}\n", Pad("ID", 16), Pad("NAME", 28), Pad("CATEGORY", 22),
                     Pad("CONTAINER", 12));
  for (const auto& t : manifest.Tools) {
    std::string container = t.Container.Provider;
    // Provider "a" with package "b" shows as "a/b"; without a package it is just "a".
    if (!t.Container.Package.empty()) container += "/" + t.Container.Package;
    out += fmt::format("{} {} {} {}\n", Pad(t.ID, 16), Pad(t.Name, 28), Pad(t.Category, 22),
                       Pad(container, 12));
  }
  Print(io.out, out);
  return 0;
}

// runHardware and runSoftware do not parse through this FlagSet but call isLocal, so the help text
// has to keep matching what isLocal accepts.
void Declare(FlagSet& flags, LocalOption& o) {
  flags.Bool("local", &o.local, false,
             "detect on this machine, without the daemon (first argument only)");
}

Status runNode(const Args& args, const Streams& io) {
  if (args.size() != 1 || (args[0] != "drain" && args[0] != "resume")) {
    return usage("node drain|resume");
  }
  // This one value forms the request body, is compared with the answer and picks the message;
  // "drain" sends {"draining": true}.
  const bool draining = args[0] == "drain";
  auto url = daemonURL("/v1/node/drain");
  if (!url) return std::unexpected(url.error());
  const Json body = ObjectWriter().Add("draining", draining).Take();
  auto answer = decodeAnswer<DrainAnswer>(
      requestJSONWithTimeout("POST", *url, &body, kRequestTimeout), "invalid drain response: ");
  if (!answer) return std::unexpected(answer.error());
  // An empty optional equals neither true nor false, so an answer without the value fails here as
  // well as one with the opposite state.
  if (answer->Draining != draining) {
    return fail(fmt::format("invalid drain response: the daemon answered draining={}",
                            answer->Draining ? (*answer->Draining ? "true" : "false") : "none"));
  }
  // Printed only after the daemon has confirmed the requested state, not merely accepted the
  // request.
  Print(io.out, draining ? "node draining: queued jobs wait, running jobs finish\n"
                         : "node resumed: queued jobs are admitted again\n");
  return 0;
}

}  // namespace zavik::ctl
