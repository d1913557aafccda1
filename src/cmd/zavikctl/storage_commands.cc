// storage: the main selection and its verification, roles, mounts, devices.
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/zavikctl/bytes.h"
#include "cmd/zavikctl/client.h"
#include "cmd/zavikctl/commands.h"
#include "cmd/zavikctl/output.h"
#include "storage/mounts.h"
#include "storage/roles.h"
#include "storage/storage.h"

namespace zavik::ctl {

namespace {

// Passed to usage() when the first word matches no branch of runStorage. The words here and the
// branches there are kept in step by hand.
constexpr std::string_view kStorageUsage =
    "storage list|devices|show|set PATH|verify|roles|set-role ROLE PATH|clear-role ROLE";

// show, verify and no word: the report, or with json the answer itself;
// returns the exit status.
Status storageReport(const Streams& io, bool verify) {
  auto url = daemonURL("/v1/storage");
  if (!url) return std::unexpected(url.error());
  auto answer = get(*url);
  // The raw answer goes out before it is decoded, so with json and verify the caller has the JSON
  // on its output even when the exit status is 1. Plain json ends here, without asking that the
  // answer decode as a storage::Status.
  if (io.json) {
    if (auto r = printAnswer(io.out, answer); !r) return std::unexpected(r.error());
    if (!verify) return 0;
  }
  auto got = decodeAnswer<storage::Status>(answer, "invalid storage response: ");
  if (!got) return std::unexpected(got.error());
  const storage::Status& s = *got;
  // Only verify gets here with json, and its answer is already printed. The decoding served to
  // read Ready for the exit status.
  if (io.json) return verify && !s.Ready ? 1 : 0;
  std::string out;
  if (storage::NothingSelected(s)) {
    // The daemon answers the default, "/", which nobody chose.
    out += "Selected path: none selected (until one is, the node would use /)\n";
    out += fmt::format("Ready:         {}\n", BoolText(s.Ready));
    out += fmt::format("Verified:      {}\n", BoolText(s.Verified));
    out += "Note:          choose the storage: zavikctl storage list, then zavikctl storage set "
           "PATH\n";
    Print(io.out, out);
    // The condition groups as (verify && !s.Ready) ? 1 : 0. Show therefore ends with 0 whatever
    // the state, and verify goes by Ready alone: Ready true with Verified false still gives 0.
    return verify && !s.Ready ? 1 : 0;
  }
  out += fmt::format("Selected path: {}\n", Printable(s.Path));
  out += fmt::format("Device:        {}\n", Printable(OrDashIfBlank(s.Device)));
  out += fmt::format("Filesystem:    {}\n", Printable(OrDashIfBlank(s.FSType)));
  out += fmt::format("UUID:          {}\n", Printable(OrDashIfBlank(s.FSUUID)));
  out += fmt::format("Ready:         {}\n", BoolText(s.Ready));
  out += fmt::format("Verified:      {}\n", BoolText(s.Verified));
  out += fmt::format("Total:         {}\n", HumanBytes(s.TotalBytes));
  out += fmt::format("Free:          {}\n", HumanBytes(s.FreeBytes));
  if (!s.Reason.empty()) out += fmt::format("Note:          {}\n", Printable(s.Reason));
  Print(io.out, out);
  return verify && !s.Ready ? 1 : 0;
}

// Builds the whole table in memory and prints it last, so a failure of either request leaves no
// half table on the stream.
Outcome<void> mountTable(std::FILE* stream) {
  auto mounts = fetchAs<std::vector<storage::Mount>>("/v1/storage/mounts", "invalid mount list: ");
  if (!mounts) return std::unexpected(mounts.error());
  // Heading and rows go through the same lambda, which keeps the columns aligned. The last column
  // has nothing after it and needs no padding.
  auto line = [](std::string_view mark, std::string_view mount, std::string_view fs,
                 std::string_view total, std::string_view free, std::string_view device) {
    return fmt::format("{} {} {} {} {} {}\n", Pad(mark, 3), Pad(mount, 24), Pad(fs, 10),
                       Pad(total, 12), Pad(free, 12), Printable(device));
  };
  // "/" as the default is no selection: nothing is marked then.
  auto main = fetchAs<storage::Status>("/v1/storage", "invalid storage response: ");
  if (!main) return std::unexpected(main.error());
  const bool none = storage::NothingSelected(*main);
  std::string out = line("", "MOUNT", "FS", "TOTAL", "FREE", "DEVICE");
  for (const auto& m : *mounts) {
    // Needs both tests: a mount may be flagged as selected just because it holds the default "/",
    // and then the star would show a choice nobody made.
    out += line(m.Selected && !none ? "*" : "", m.MountPoint, m.FSType,
                HumanBytes(m.TotalBytes), HumanBytes(m.FreeBytes), m.Device);
  }
  if (none) out += "none selected: zavikctl storage set PATH chooses one of these\n";
  Print(stream, out);
  return {};
}

Outcome<void> deviceTable(std::FILE* stream) {
  auto devices =
      fetchAs<std::vector<storage::BlockDevice>>("/v1/storage/devices", "invalid device list: ");
  if (!devices) return std::unexpected(devices.error());
  auto line = [](std::string_view path, std::string_view type, std::string_view size,
                 std::string_view fs, std::string_view mount, std::string_view uuid,
                 std::string_view model) {
    return fmt::format("{} {} {} {} {} {} {}\n", Pad(path, 12), Pad(type, 7), Pad(size, 11),
                       Pad(fs, 9), Pad(mount, 20), Pad(uuid, 18), Printable(model));
  };
  std::string out = line("PATH", "TYPE", "SIZE", "FS", "MOUNT", "UUID", "MODEL");
  for (const auto& d : *devices) {
    // A device can be mounted in several places. They share one cell, as in "/data,/srv", and a
    // device mounted nowhere shows "-".
    std::string mounts = d.MountPoints.empty() ? "-" : Join(d.MountPoints, ",");
    // The limits given to Cut are the widths the lambda pads to, 20 for the mounts and 18 for the
    // UUID. Change them together, or a long value pushes the later columns aside.
    out += line(d.Path, d.Type, HumanBytes(d.SizeBytes), OrDashIfBlank(d.FSType),
                Cut(mounts, 20), Cut(OrDashIfBlank(d.UUID), 18), d.Model);
  }
  Print(stream, out);
  return {};
}

Outcome<void> roleTable(std::FILE* stream) {
  // The answer is an object keyed by role name, each value having the same shape as the main
  // selection.
  auto roles = fetchAs<std::map<std::string, storage::Status>>("/v1/storage/roles",
                                                                 "invalid role response: ");
  if (!roles) return std::unexpected(roles.error());
  auto line = [](std::string_view role, std::string_view path, std::string_view ready,
                 std::string_view free, std::string_view device) {
    return fmt::format("{} {} {} {} {}\n", Pad(role, 12), Pad(path, 34), Pad(ready, 7),
                       Pad(free, 12), Printable(device));
  };
  std::string out = line("ROLE", "PATH", "READY", "FREE", "DEVICE");
  // Rows follow the order of kRoles, not that of the map. A role the daemon reports but kRoles
  // lacks gets no row.
  for (std::string_view role : storage::kRoles) {
    // A role missing from the answer keeps this default Status, so its row still appears. Looking
    // it up with find leaves the decoded map as it came.
    storage::Status s;
    if (auto it = roles->find(std::string(role)); it != roles->end()) s = it->second;
    out += line(role, Cut(s.Path, 34), BoolText(s.Ready), HumanBytes(s.FreeBytes),
                OrDashIfBlank(s.Device));
  }
  Print(stream, out);
  return {};
}

// A relative path names a place below where the administrator typed it,
// not below the daemon's working directory: it is made absolute here. White
// space around the path (a stray blank of the shell, "' /srv/data'") is
// dropped first, as the daemon's own blank check sees the path, so that
// path is taken as the absolute one it is.
Outcome<void> putPath(std::FILE* out, const std::string& route, const std::string& typed) {
  std::string path(TrimSpace(typed));
  if (path.empty()) path = typed;  // the daemon names the empty path
  Json body = Json::object();
  body["path"] = path;
  // The empty test comes first because front() on an empty string is undefined. An empty path
  // therefore goes to the daemon unchanged, which answers with the error.
  if (!path.empty() && path.front() != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail("cannot resolve " + Quote(path) + ": " + ec.message());
    // Joined but not normalized: typed in /srv, "data" becomes "/srv/data" and "../x" becomes
    // "/srv/../x".
    body["path"] = (cwd / path).string();
  }
  return send(out, "PUT", route, &body, kRequestTimeout);
}

}  // namespace

// Picks the request from the first word; no word at all means show. An error travels back as the
// unexpected value, while a plain number is the exit status.
Status runStorage(const Args& args, const Streams& io) {
  std::string word = args.empty() ? "show" : args[0];
  size_t rest = args.empty() ? 0 : args.size() - 1;
  // These two return at once because they choose their own exit status. The other words only
  // succeed or fail, so they share done and end with 0.
  if (word == "show" || word == "verify") return storageReport(io, word == "verify");
  Outcome<void> done;
  if (word == "list") {
    done = io.json ? showGET(io.out, "/v1/storage/mounts") : mountTable(io.out);
  } else if (word == "devices") {
    done = io.json ? showGET(io.out, "/v1/storage/devices") : deviceTable(io.out);
  } else if (word == "roles") {
    done = io.json ? showGET(io.out, "/v1/storage/roles") : roleTable(io.out);
  } else if (word == "set") {
    // The count is checked before args[1] is read, so a missing PATH yields the usage text and not
    // an access past the end. The two role commands below do the same.
    if (rest != 1) return usage("storage set PATH");
    done = putPath(io.out, "/v1/storage", args[1]);
  } else if (word == "set-role") {
    if (rest != 2) return usage("storage set-role ROLE PATH");
    // Shares putPath with set, so a relative path for a role is also resolved against the caller's
    // directory. ROLE goes through Segment before it joins the route.
    done = putPath(io.out, "/v1/storage/roles/" + Segment(args[1]), args[2]);
  } else if (word == "clear-role") {
    if (rest != 1) return usage("storage clear-role ROLE");
    // The null body pointer marks a request without a body: the role to clear is named by the
    // route alone.
    done = send(io.out, "DELETE", "/v1/storage/roles/" + Segment(args[1]), nullptr,
                kRequestTimeout);
  } else {
    return usage(kStorageUsage);
  }
  if (!done) return std::unexpected(done.error());
  return 0;
}

}  // namespace zavik::ctl
