/*
 * Passes requests and replies between processes as JSON files in two folders, and finds out who
 * holds the directory's lock. PostRequest checks the body, makes the folders and writes a file
 * named by a fresh id; PendingRequests lists those files in id order; Answer writes the reply
 * under the same id and removes the request; ReadReply looks for that reply. The id is what links
 * the two files, and it must pass SafeId before a reply is written or read.
 */
#include "lib/state/control.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/state/state_dir.h"
#include "lib/util/number.h"

namespace state {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJson = ".json";

std::string Folder(const std::string& dir, const char* name) { return dir + "/" + name; }

std::string FileOf(const std::string& dir, const char* folder, std::string_view id) {
  std::string out = Folder(dir, folder);
  out.append("/").append(id).append(kJson);
  return out;
}

// A folder of the state directory, owned like the directory itself: a
// command run as root must not leave the service's account a folder it
// cannot read.
util::Status MakeFolder(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  // EEXIST means that another process made the folder since the test above, which serves as well.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return util::Fail("create " + path + ": " + ErrnoText(errno));
  }
  struct stat parent {};
  if (::geteuid() == 0 && ::stat(fs::path(path).parent_path().c_str(), &parent) == 0 &&
      ::chown(path.c_str(), parent.st_uid, parent.st_gid) != 0) {
    return util::Fail("hand " + path + " to the state directory's owner: " + ErrnoText(errno));
  }
  return SyncParentDirectory(path);
}

// The state directory as StateDir::Open makes it (0700, parents too), without
// its lock.
util::Status MakeStateDir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path p(dir);
  // The error is not looked at: without its parent the mkdir below fails and reports why.
  if (p.has_parent_path() && !p.parent_path().empty()) fs::create_directories(p.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return util::Fail("create state directory " + dir + ": " + ErrnoText(errno));
  }
  // mkdir also gives EEXIST for a plain file of that name, so the type is tested again.
  if (!fs::is_directory(dir, ec)) return util::Fail("state directory " + dir + ": not a directory");
  return {};
}

util::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Fail(util::ErrorKind::kNotFound, "open " + path + ": " + ErrnoText(errno));
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return util::Fail("read " + path + ": " + ErrnoText(errno));
  return s.str();
}

// "<nanoseconds since the epoch, 20 digits>-<pid>-<n>": sorts by time.
std::string NewId() {
  // Tells apart ids made by one process in the same nanosecond; the pid does so between processes.
  static std::atomic<uint32_t> counter{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string t = std::to_string(ns);
  // Ids are compared as text, so the times need equal widths: 1700000000000000000 has 19 digits
  // and becomes 01700000000000000000.
  if (t.size() < 20) t.insert(0, 20 - t.size(), '0');
  return t + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// An id as a file name part: what NewId makes, nothing that leaves the folder.
bool SafeId(std::string_view id) {
  // With neither '/' nor '.' in the set, an id such as "../lock" is refused.
  return !id.empty() && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

util::Result<std::string> PostRequest(const std::string& dir, std::string_view kind, std::string_view body) {
  nlohmann::ordered_json parsed;
  try {
    // Parsed before a folder is made, so a bad body leaves nothing behind. An empty body counts as
    // "{}".
    parsed = nlohmann::ordered_json::parse(body.empty() ? std::string_view("{}") : body);
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::ErrorKind::kBadData, "request body is not JSON: " + std::string(e.what()));
  }
  if (!parsed.is_object()) return util::Fail(util::ErrorKind::kBadData, "request body is not a JSON object");
  if (auto st = MakeStateDir(dir); !st) return util::Fail(st.error());
  if (auto st = MakeFolder(Folder(dir, kRequestsDir)); !st) return util::Fail(st.error());
  const std::string id = NewId();
  nlohmann::ordered_json j;
  j["id"] = id;
  j["kind"] = std::string(kind);
  j["body"] = std::move(parsed);
  // Readable by the service's account when an administrator asks (a
  // request holds no secret); the service's own replies stay 0600.
  if (auto st = WriteFileAtomically(FileOf(dir, kRequestsDir, id), j.dump() + "\n", 0644); !st) {
    return util::Fail(st.error().Context("write request"));
  }
  return id;
}

util::Result<std::vector<PendingRequest>> PendingRequests(const std::string& dir) {
  std::vector<PendingRequest> out;
  const std::string folder = Folder(dir, kRequestsDir);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  std::vector<std::string> ids;
  // A failed step sets ec and ends the loop, so the test after it tells a complete list from one
  // that broke off.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<id>.json"; "<id>.json.tmp" is a write in progress.
    if (!name.ends_with(kJson)) continue;
    ids.push_back(name.substr(0, name.size() - kJson.size()));
  }
  if (ec) return util::Fail("list " + folder + ": " + ec.message());
  // Directory order is arbitrary; ids begin with a fixed-width time, so sorting them as text puts
  // the oldest first.
  std::sort(ids.begin(), ids.end());
  for (std::string& id : ids) {
    PendingRequest p;
    p.request.id = id;
    const std::string path = FileOf(dir, kRequestsDir, id);
    auto text = ReadText(path);
    if (!text) {
      // Taken by someone else meanwhile: not waiting any more.
      if (text.error().Is(util::ErrorKind::kNotFound)) continue;
      p.problem = text.error().message();
      out.push_back(std::move(p));
      continue;
    }
    try {
      const nlohmann::ordered_json j = nlohmann::ordered_json::parse(*text);
      p.request.kind = j.at("kind").get<std::string>();
      const auto& body = j.at("body");
      // Thrown to share the handler below with missing keys and wrong types, which at and get
      // report by exceptions of the same family.
      if (!body.is_object()) throw nlohmann::json::other_error::create(501, "\"body\" is not an object", &body);
      p.request.body = body.dump();
    } catch (const nlohmann::json::exception& e) {
      p.problem = "request " + path + " is not a request: " + e.what();
    }
    // Tested last, so this problem replaces an earlier one. "note.json" gives the id "note" and is
    // listed with a problem even when its JSON is sound; problem has to be looked at before kind
    // or body are used.
    if (!SafeId(id)) p.problem = "request " + path + ": unexpected file name";
    out.push_back(std::move(p));
  }
  return out;
}

util::Status Answer(const std::string& dir, std::string_view id, const ControlReply& reply) {
  if (auto st = MakeFolder(Folder(dir, kRepliesDir)); !st) return st;
  nlohmann::ordered_json j;
  j["id"] = std::string(id);
  j["ok"] = reply.ok;
  j["text"] = reply.text;
  // A request whose file name is not an id cannot be waited for: it is only
  // removed.
  if (SafeId(id)) {
    if (auto st = WriteFileAtomically(FileOf(dir, kRepliesDir, id), j.dump() + "\n"); !st) return st;
  }
  const std::string request = FileOf(dir, kRequestsDir, id);
  // A request that is already gone counts as removed, so answering it a second time does not fail
  // here.
  if (::unlink(request.c_str()) != 0 && errno != ENOENT) {
    return util::Fail("remove " + request + ": " + ErrnoText(errno));
  }
  return SyncParentDirectory(request);
}

util::Result<std::optional<ControlReply>> ReadReply(const std::string& dir, std::string_view id) {
  if (!SafeId(id)) return util::Fail("not a request id: \"" + std::string(id) + "\"");
  const std::string path = FileOf(dir, kRepliesDir, id);
  auto text = ReadText(path);
  if (!text) {
    if (text.error().Is(util::ErrorKind::kNotFound)) return std::optional<ControlReply>();
    return util::Fail(text.error());
  }
  try {
    const nlohmann::json j = nlohmann::json::parse(*text);
    return std::optional<ControlReply>(ControlReply{j.at("ok").get<bool>(), j.at("text").get<std::string>()});
  } catch (const nlohmann::json::exception& e) {
    return util::Fail(util::ErrorKind::kBadData, "reply " + path + " is damaged: " + e.what());
  }
}

void DropOldReplies(const std::string& dir, std::chrono::seconds age) {
  const std::string folder = Folder(dir, kRepliesDir);
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one entry that cannot be examined or removed does not end the
    // walk.
    std::error_code e2;
    const auto written = it->last_write_time(e2);
    // Both times are on the file clock. With an age of 60 s, a reply written exactly 60 s ago
    // stays and one of 61 s goes.
    if (!e2 && now - written > age) fs::remove(it->path(), e2);
  }
}

util::Result<std::optional<int>> LockHolder(const std::string& dir) {
  struct stat st {};
  const std::string lock = dir + "/lock";
  if (::stat(lock.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<int>();
    return util::Fail("stat " + lock + ": " + ErrnoText(errno));
  }
  std::ifstream locks("/proc/locks");
  if (!locks) return util::Fail("open /proc/locks: " + ErrnoText(errno));
  // "1: FLOCK  ADVISORY  WRITE 5123 08:02:1312 0 EOF"; a waiter's line has
  // "->" after the number. The device is major:minor in hex, then the inode.
  char device[64];
  // Written in the table's own form so that it can be compared as text: major 8, minor 2 and inode
  // 1312 give "08:02:1312".
  std::snprintf(device, sizeof device, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::optional<int> holder;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string number, type, mode, access, pid, dev;
    in >> number >> type;
    // A waiter does not hold the lock, and the arrow would shift its other fields by one.
    if (type == "->") continue;
    in >> mode >> access >> pid >> dev;
    if (type != "FLOCK" || dev != device) continue;
    auto n = util::ParseNumber<int>(pid, "pid");
    // A pid that does not parse becomes 0: the lock is held, though by whom is unknown, and
    // nullopt would say that it is free.
    holder = n ? *n : 0;
    break;
  }
  // The file's text alone cannot prove that the lock is held, so without an entry in the table it
  // is not read.
  if (!holder) return holder;
  // The holder writes its own id into the file (the kernel's table may show
  // another namespace's numbering).
  if (auto text = ReadText(lock)) {
    std::string t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
    // When the file cannot be read or holds no number, the id from the kernel's table stands.
    if (auto n = util::ParseNumber<int>(t, "pid")) holder = *n;
  }
  return holder;
}

}  // namespace state
