#include "audit/audit.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/fsutil/files.h"
#include "internal/jsonio/decode.h"
#include "internal/jsonio/encode.h"
#include "internal/proc/run.h"
#include "testsupport/crash.h"
#include "testsupport/descriptors.h"
#include "testsupport/logcapture.h"
#include "testsupport/nonfiles.h"
#include "testsupport/programs.h"
#include "testsupport/tempdir.h"

namespace {

std::vector<std::string> lines(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The member `"entryHash":"<hash>"` cut out of a line, as a reader who knows
// only the line form would check it.
std::string withoutHash(const std::string& line, const std::string& hash) {
  std::string member = ",\"entryHash\":\"" + hash + "\"";
  size_t at = line.find(member);
  EXPECT_NE(at, std::string::npos) << line;
  return line.substr(0, at) + line.substr(at + member.size());
}

audit::Entry entry(std::string action, audit::Result result) {
  audit::Entry e = audit::New(action, {"tool", action}, std::move(result));
  e.actor.serviceName = "bearer-token";
  e.where = "127.0.0.1:9745";
  return e;
}

class AuditTrail : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string path = dir.Sub("log/host/audit.jsonl");

  std::shared_ptr<audit::Sink> open() {
    auto s = audit::Open(path);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : nullptr;
  }
};

TEST_F(AuditTrail, LinesChainAcrossRestarts) {
  auto sink = open();
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->Write(entry("host.info", std::string(audit::kSuccess))));
  ASSERT_FALSE(sink->Write(entry("host.reboot", std::string(audit::kDenied))));
  ASSERT_FALSE(sink->Close());
  sink = open();  // resumes the chain from the last line
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->Write(entry("cert.issue", std::string(audit::kFailure))));

  auto ls = lines(path);
  ASSERT_EQ(ls.size(), 3u);
  std::string prev;
  for (const auto& l : ls) {
    audit::Entry e;
    ASSERT_FALSE(jsonio::Decode(l, e));
    EXPECT_EQ(e.prevEntryHash, prev);
    EXPECT_EQ(e.entryHash.size(), 64u);
    EXPECT_EQ(sha256Hex(prev + withoutHash(l, e.entryHash)), e.entryHash);
    prev = e.entryHash;
  }
  EXPECT_EQ(ls[0].find("prevEntryHash"), std::string::npos) << "the first line names no predecessor";
  EXPECT_EQ(ls[0].rfind("{\"id\":\"", 0), 0u);
  EXPECT_NE(ls[0].find(",\"actor\":{\"serviceName\":\"bearer-token\"},\"action\":\"host.info\","
                       "\"target\":{\"kind\":\"tool\",\"id\":\"host.info\"},\"result\":\"success\","),
            std::string::npos)
      << ls[0];
  EXPECT_NE(ls[0].find("\"legalHold\":false,\"where\":\"127.0.0.1:9745\"}"), std::string::npos) << ls[0];

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Sub("log/host").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The trail writes each line in parts (the chain's two members filled in
// under the lock); every line must still be the entry's own JSON form, byte
// for byte, whatever members it has and whatever its texts hold.
struct LineCase {
  std::string name;
  std::function<void(audit::Entry&)> fill;
};

class LineForm : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineForm, LinesAreTheEntrysOwnJSON) {
  testsupport::TempDir dir;
  auto sink = audit::Open(dir.Sub("audit.jsonl"));
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  std::vector<audit::Entry> want;
  std::string prev;
  for (int i = 0; i < 2; i++) {  // the first line has no predecessor, the second has one
    audit::Entry e = entry("host.info", std::string(audit::kSuccess));
    GetParam().fill(e);
    audit::Entry expected = e;
    ASSERT_FALSE(expected.ComputeHash(prev));
    prev = expected.entryHash;
    want.push_back(expected);
    ASSERT_FALSE((*sink)->Write(e));
  }
  auto ls = lines(dir.Sub("audit.jsonl"));
  ASSERT_EQ(ls.size(), want.size());
  for (size_t i = 0; i < ls.size(); i++) {
    auto js = jsonio::Encode(want[i]);
    ASSERT_TRUE(js.ok());
    EXPECT_EQ(ls[i], *js);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineForm,
    ::testing::Values(LineCase{"bare", [](audit::Entry& e) { e.where.clear(); }},
                      LineCase{"every_member",
                               [](audit::Entry& e) {
                                 e.actor = {"u", "fp:ab", "bearer-token", "10.0.0.1", "curl"};
                                 e.before["old"] = 1;
                                 e.after["argsDigest"] = std::string(64, 'a');
                                 e.after["argumentKeys"] = boost::json::array{"host", "password"};
                                 e.signatureKey = "k1";
                                 e.retentionUntil = 1700000000000;
                                 e.legalHold = true;
                                 e.why = "failed; see the service log for the reason";
                               }},
                      LineCase{"chain_member_names_inside_arguments",
                               [](audit::Entry& e) {
                                 boost::json::object args;
                                 args["prevEntryHash"] = "x";
                                 args["entryHash"] = "\",\"entryHash\":\"";
                                 e.after["arguments"] = args;
                               }},
                      LineCase{"texts_that_need_escaping",
                               [](audit::Entry& e) {
                                 e.why = "<a & b> \u2028 \"q\" \xff";
                                 e.where = "[::1]:9745\n";
                               }}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// Killed at each step of making the key, the next start finds it whole or
// makes it then, and leaves no copy of it beside the trail.
TEST(DigestKey, EveryStepOfMakingItIsSettledByTheNextStart) {
  testsupport::TempDir tmp;
  const std::string trail = tmp.Sub("audit.log");
  const std::string keyPath = trail + ".key";
  auto swept = testsupport::SweepCrashes(
      [&]() -> base::Error {
        auto key = audit::digestKey(keyPath);
        return key.ok() ? base::Error() : key.error();
      },
      [&](const testsupport::CrashRun& run) {
        SCOPED_TRACE(run.finished ? "finished: " + run.error : "killed at " + run.killed_at);
        if (run.finished) {
          EXPECT_TRUE(fsutil::Exists(keyPath));
        }
        ASSERT_FALSE(audit::SettleKey(trail));  // the next start
        auto key = audit::digestKey(keyPath);
        ASSERT_TRUE(key.ok()) << key.error().Text();
        EXPECT_EQ(key->size(), 32u);
        EXPECT_EQ(testsupport::HiddenNames(tmp.path()), std::vector<std::string>{});
        ASSERT_FALSE(fsutil::Unlink(keyPath));
      });
  ASSERT_TRUE(swept.ok()) << swept.error().Text();
  EXPECT_GE(*swept, 2);  // the link and the temporary's removal
}

TEST_F(AuditTrail, KeyFileIsMadeOnceAndKept) {
  auto sink = open();
  ASSERT_TRUE(sink);
  std::string digest = sink->Digest("{\"host\":\"a\"}");
  EXPECT_EQ(digest.size(), 64u);
  sink.reset();  // releases the lock with the file

  struct stat st {};
  ASSERT_EQ(::stat((path + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  sink = open();
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->Digest("{\"host\":\"a\"}"), digest) << "a reopened trail digests with the same key";
}

// What a key that is no key file is told to become.
const std::string kKeyRemedy =
    "; put the trail's own key file there (32 bytes, mode 0600), or remove what is there so that a new key is "
    "made (the digests already in the trail can then no longer be checked)";

// A key its group or others may read still keys the trail (the digests
// already written depend on it) and is warned about; one that is no
// regular file is refused.
TEST_F(AuditTrail, ASharedKeyIsWarnedAboutAndAFifoRefused) {
  auto sink = open();
  ASSERT_TRUE(sink);
  const std::string digest = sink->Digest("{}");
  sink.reset();
  const std::string key = path + ".key";
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  {
    testsupport::LogCapture log;
    sink = open();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->Digest("{}"), digest);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"audit: WARNING the trail's key " + key +
                                                      " may be read by its group or others (mode 0640); "
                                                      "it should be 0600"});
  }
  sink.reset();
  ASSERT_EQ(::unlink(key.c_str()), 0);
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  auto refused = audit::digestKey(key);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "the audit trail's key " + key + " is a named pipe, not a regular file" +
                                        kKeyRemedy);
}

struct OpenCase {
  std::string name;
  std::function<void(const std::string& path)> spoil;
  std::string want;  // a part of the error's text
};

// A trail of two entries, closed again.
void writeTwoEntries(const std::string& path) {
  auto sink = audit::Open(path);
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  for (const char* tool : {"host.info", "host.storage"}) {
    ASSERT_FALSE((*sink)->Write(entry(tool, std::string(audit::kSuccess))));
  }
}

class AuditOpenRefusal : public ::testing::TestWithParam<OpenCase> {};

TEST_P(AuditOpenRefusal, StartUpFails) {
  testsupport::TempDir dir;
  std::string path = dir.Sub("audit.jsonl");
  ASSERT_NO_FATAL_FAILURE(writeTwoEntries(path));
  GetParam().spoil(path);
  auto sink = audit::Open(path);
  if (GetParam().want.empty()) {
    EXPECT_TRUE(sink.ok()) << sink.error().Text();
    return;
  }
  ASSERT_FALSE(sink.ok());
  std::string want = GetParam().want;
  size_t at = want.find("{path}");
  if (at != std::string::npos) want.replace(at, 6, path);
  at = want.find("{id}");
  if (at != std::string::npos) {
    audit::Entry last;
    ASSERT_FALSE(jsonio::Decode(lines(path).back(), last));
    want.replace(at, 4, last.id);
  }
  EXPECT_NE(sink.error().Text().find(want), std::string::npos) << sink.error().Text();
}

void rewrite(const std::string& path, const std::function<void(std::vector<std::string>&)>& edit,
             const std::string& tail = "\n") {
  auto ls = lines(path);
  edit(ls);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (size_t i = 0; i < ls.size(); i++) f << ls[i] << (i + 1 < ls.size() ? "\n" : tail);
}

void swapTool(std::string& line) {
  size_t at = line.find("host.");
  line.replace(at, 5, "cert.");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuditOpenRefusal,
    ::testing::Values(
        OpenCase{"LastLineEdited",
                 [](const std::string& p) { rewrite(p, [](auto& ls) { swapTool(ls.back()); }); },
                 "audit: last entry in {path} ({id}) does not match its own hash; the trail was modified"},
        // Only the last line is checked at start; the independent verifier
        // finds this one.
        OpenCase{"EarlierLineEditedGoesUnnoticed",
                 [](const std::string& p) { rewrite(p, [](auto& ls) { swapTool(ls.front()); }); }, ""},
        // A whole line (its newline written) that holds no entry was not
        // left by a cut-short write: it is refused, not cut back.
        OpenCase{"LastLineCutShortBeforeItsNewline",
                 [](const std::string& p) {
                   rewrite(p, [](auto& ls) { ls.back().resize(ls.back().size() / 2); });
                 },
                 "audit: last entry in {path} is unreadable: "},
        OpenCase{"EmptyLinesAtTheEndAreSkipped",
                 [](const std::string& p) { std::ofstream(p, std::ios::app) << "\n\n\r\n"; }, ""},
        OpenCase{"ShortKeyFile",
                 [](const std::string& p) {
                   std::ofstream(p + ".key", std::ios::binary | std::ios::trunc) << std::string(31, 'k');
                 },
                 "audit: {path}.key is 31 bytes, expected 32; refusing to rekey the trail"},
        // What a careless deploy script leaves in the key's place is named,
        // with what to do, as every named file is; a link that leads
        // nowhere is no missing key, so no new key is made through it.
        OpenCase{"KeyIsASocket",
                 [](const std::string& p) {
                   ASSERT_EQ(::unlink((p + ".key").c_str()), 0);
                   testsupport::SocketAt(p + ".key");
                 },
                 "the audit trail's key {path}.key is a socket, not a regular file" + kKeyRemedy},
        OpenCase{"KeyIsALinkToNothing",
                 [](const std::string& p) {
                   ASSERT_EQ(::unlink((p + ".key").c_str()), 0);
                   ASSERT_EQ(::symlink("gone", (p + ".key").c_str()), 0);
                 },
                 "the audit trail's key {path}.key is a symbolic link to gone, which leads to no file" +
                     kKeyRemedy},
        OpenCase{"LineOverTheLimit",
                 [](const std::string& p) {
                   std::ofstream(p, std::ios::app) << std::string(audit::kMaxLine, 'x');
                 },
                 "longer than"}),
    [](const auto& info) { return info.param.name; });

// What a write cut short by the process's death leaves: the last line's
// first bytes and no newline. The next start cuts them back off and chains
// the next entry onto the last whole one.
TEST(AuditTornTail, IsCutBackAndTheChainGoesOn) {
  testsupport::TempDir dir;
  std::string path = dir.Sub("audit.jsonl");
  ASSERT_NO_FATAL_FAILURE(writeTwoEntries(path));
  auto before = lines(path);
  ASSERT_EQ(before.size(), 2u);
  rewrite(
      path, [](auto& ls) { ls.back().resize(ls.back().size() / 2); }, "");

  auto sink = audit::Open(path);
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  EXPECT_EQ(dir.Read("audit.jsonl"), before.front() + "\n") << "the cut-short bytes are gone";
  ASSERT_FALSE((*sink)->Write(entry("host.time", std::string(audit::kSuccess))));
  audit::Entry first, next;
  ASSERT_FALSE(jsonio::Decode(before.front(), first));
  ASSERT_FALSE(jsonio::Decode(lines(path).back(), next));
  EXPECT_EQ(next.prevEntryHash, first.entryHash);
}

TEST_F(AuditTrail, SecondProcessIsRefused) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int release[2];
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto s = audit::Open(path);
    char c = s.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // hold the trail until the parent is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto s = audit::Open(path);
  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "audit: " + path + " is already open by another process: resource temporarily unavailable");

  EXPECT_TRUE(audit::Open(path).ok()) << "the lock goes with the process that held it";
}

TEST_F(AuditTrail, OversizedEntryFailsAlone) {
  auto sink = open();
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->Write(entry("host.info", std::string(audit::kSuccess))));
  audit::Entry big = entry("host.artifact_sync", std::string(audit::kFailure));
  big.why = std::string(audit::kMaxLine, 'w');
  auto err = sink->Write(big);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("audit: entry " + big.id + " is ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find(" bytes, over the 1048576 limit"), std::string::npos) << err.Text();

  ASSERT_FALSE(sink->Write(entry("host.storage", std::string(audit::kSuccess))));
  auto ls = lines(path);
  ASSERT_EQ(ls.size(), 2u);
  audit::Entry first, second;
  ASSERT_FALSE(jsonio::Decode(ls[0], first));
  ASSERT_FALSE(jsonio::Decode(ls[1], second));
  EXPECT_EQ(second.prevEntryHash, first.entryHash);
}

// The one descriptor this process holds on path, or -1.
int fdOf(const std::string& path) {
  auto fds = testsupport::DescriptorsOn(path);
  return fds.size() == 1 ? fds[0] : -1;
}

TEST_F(AuditTrail, FailedWritePoisonsTheSink) {
  auto sink = open();
  ASSERT_TRUE(sink);
  int fd = fdOf(path);
  ASSERT_GE(fd, 0) << "the trail is not open on one descriptor";
  // Every write to /dev/full fails with ENOSPC.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_GE(::dup3(full, fd, O_CLOEXEC), 0);
  ::close(full);

  auto first = sink->Write(entry("host.info", std::string(audit::kSuccess)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Text(), "audit: trail may be truncated after a failed write: write " + path +
                              ": no space left on device");
  auto later = sink->Write(entry("host.info", std::string(audit::kSuccess)));
  EXPECT_EQ(later.Text(), first.Text());
}

TEST_F(AuditTrail, ConcurrentWritersKeepOneChain) {
  auto sink = open();
  ASSERT_TRUE(sink);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&sink, t] {
      for (int i = 0; i < kEach; i++) {
        EXPECT_FALSE(sink->Write(entry(fmt::format("tool.t{}", t), std::string(audit::kSuccess))));
      }
    });
  }
  for (auto& w : writers) w.join();
  auto ls = lines(path);
  ASSERT_EQ(ls.size(), size_t{kThreads * kEach});
  std::string prev;
  for (const auto& l : ls) {
    audit::Entry e;
    ASSERT_FALSE(jsonio::Decode(l, e));
    ASSERT_EQ(e.prevEntryHash, prev) << "every line names its true predecessor";
    ASSERT_EQ(sha256Hex(prev + withoutHash(l, e.entryHash)), e.entryHash);
    prev = e.entryHash;
  }
}

// Polls cond for up to 20 s; the steps it waits for take microseconds, the
// bound only keeps a broken build from hanging.
bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 20000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Stalls the trail's next flush: its descriptor becomes a full pipe, so the
// write of the first batch blocks until Release reads the pipe. fsync of a
// pipe fails, unless the trail file is put back under the descriptor while
// the write is stalled (the write keeps going to the pipe it began on).
class StalledFlush {
 public:
  explicit StalledFlush(int fd) : fd_(fd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Filled to its last byte, however much the system lets a pipe hold:
    // written until it takes no more, in ever smaller pieces at the end.
    const std::string filler(4096, 'f');
    for (size_t piece = filler.size(); piece > 0;) {
      ssize_t n = ::write(p[1], filler.data(), piece);
      if (n > 0) {
        filled_ += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        piece /= 2;
      } else {
        break;
      }
    }
    bool ok = filled_ > 0 && ::write(p[1], "f", 1) < 0 && errno == EAGAIN && ::fcntl(p[1], F_SETFL, 0) == 0 &&
              ::fcntl(p[0], F_SETFL, 0) == 0 && ::dup3(p[1], fd, O_CLOEXEC) >= 0;
    ::close(p[1]);
    if (ok) {
      read_ = p[0];
    } else {
      ::close(p[0]);
    }
  }
  ~StalledFlush() {
    if (read_ >= 0) ::close(read_);
  }
  bool ok() const { return read_ >= 0; }

  // Puts the trail file back under the descriptor.
  bool RestoreFile(const std::string& path) {
    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    bool ok = f >= 0 && ::dup3(f, fd_, O_CLOEXEC) >= 0;
    if (f >= 0) ::close(f);
    return ok;
  }

  // Reads the filler and then the stalled batch (up to its last line feed),
  // which lets its write end; returns the batch.
  std::string Release() {
    std::string got;
    char buf[4096];
    while (got.size() < filled_ || got.back() != '\n') {
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.size() > filled_ ? got.substr(filled_) : "";
  }

  // Whether anything more reached the pipe.
  bool More() {
    char c;
    ::fcntl(read_, F_SETFL, O_NONBLOCK);
    return ::read(read_, &c, 1) > 0;
  }

 private:
  int fd_;
  int read_ = -1;
  size_t filled_ = 0;
};

// One writer stalls in its flush while 15 more arrive: they gather into one
// batch behind it.
struct Gathered {
  static constexpr size_t kBehind = 15;
  base::Error first;
  std::vector<base::Error> behind = std::vector<base::Error>(kBehind);
  std::string stalledBatch;
  bool gathered = false;
};

Gathered writeWhileStalled(audit::Sink& sink, StalledFlush& stall, const std::function<void()>& duringStall) {
  Gathered g;
  std::thread leader([&] { g.first = sink.Write(entry("host.info", std::string(audit::kSuccess))); });
  std::vector<std::thread> writers;
  if (waitFor([&] { return sink.GetStats().batches == 1; })) {
    for (size_t i = 0; i < Gathered::kBehind; i++) {
      writers.emplace_back([&, i] {
        g.behind[i] = sink.Write(entry(fmt::format("host.t{}", i), std::string(audit::kDenied)));
      });
    }
    g.gathered = waitFor([&] { return sink.GetStats().gathered == Gathered::kBehind; });
  }
  duringStall();
  g.stalledBatch = stall.Release();
  leader.join();
  for (auto& w : writers) w.join();
  return g;
}

TEST_F(AuditTrail, WritesDuringAFlushShareTheNextOne) {
  auto sink = open();
  ASSERT_TRUE(sink);
  int fd = fdOf(path);
  ASSERT_GE(fd, 0) << "the trail is not open on one descriptor";
  StalledFlush stall(fd);
  ASSERT_TRUE(stall.ok());
  bool restored = false;
  Gathered g = writeWhileStalled(*sink, stall, [&] { restored = stall.RestoreFile(path); });
  ASSERT_TRUE(restored);
  ASSERT_TRUE(g.gathered);

  EXPECT_FALSE(g.first) << g.first.Text();
  for (const auto& err : g.behind) EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(sink->GetStats().batches, 2u) << "one write and one flush for the 15";
  audit::Entry leader;
  ASSERT_FALSE(jsonio::Decode(g.stalledBatch.substr(0, g.stalledBatch.size() - 1), leader)) << g.stalledBatch;
  auto ls = lines(path);
  ASSERT_EQ(ls.size(), Gathered::kBehind);
  std::string prev = leader.entryHash;
  for (const auto& l : ls) {
    audit::Entry e;
    ASSERT_FALSE(jsonio::Decode(l, e));
    ASSERT_EQ(e.prevEntryHash, prev) << "every gathered line names its true predecessor";
    ASSERT_EQ(sha256Hex(prev + withoutHash(l, e.entryHash)), e.entryHash);
    prev = e.entryHash;
  }
}

// Large lines that arrive during a flush gather only up to the batch limit;
// the writers past it wait for the next batch, and every line still goes
// to the trail in order.
TEST_F(AuditTrail, ABatchGathersNoMoreThanItsLimit) {
  auto sink = open();
  ASSERT_TRUE(sink);
  int fd = fdOf(path);
  ASSERT_GE(fd, 0) << "the trail is not open on one descriptor";
  StalledFlush stall(fd);
  ASSERT_TRUE(stall.ok());
  constexpr size_t kBig = 900 * 1024;  // four such lines fit in a batch, five do not
  constexpr size_t kFit = audit::kMaxBatch / (kBig + 1024);
  static_assert(kFit == 4);
  constexpr size_t kWriters = 2 * kFit;
  base::Error first;
  std::vector<base::Error> behind(kWriters);
  std::thread leader([&] { first = sink->Write(entry("host.info", std::string(audit::kSuccess))); });
  std::vector<std::thread> writers;
  bool gathered = false;
  if (waitFor([&] { return sink->GetStats().batches == 1; })) {
    for (size_t i = 0; i < kWriters; i++) {
      writers.emplace_back([&, i] {
        audit::Entry e = entry("host.t" + std::to_string(i), std::string(audit::kFailure));
        e.why = std::string(kBig, 'x');
        behind[i] = sink->Write(std::move(e));
      });
    }
    gathered = waitFor([&] { return sink->GetStats().gathered == kFit; });
  }
  EXPECT_EQ(sink->GetStats().gathered, kFit) << "no more than the limit gathers";
  bool restored = stall.RestoreFile(path);
  std::string stalled = stall.Release();
  leader.join();
  for (auto& w : writers) w.join();
  ASSERT_TRUE(gathered);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(first) << first.Text();
  for (const auto& err : behind) EXPECT_FALSE(err) << err.Text();
  EXPECT_GE(sink->GetStats().batches, 3u) << "the writers past the limit went in later batches";
  audit::Entry lead;
  ASSERT_FALSE(jsonio::Decode(stalled.substr(0, stalled.size() - 1), lead));
  std::string prev = lead.entryHash;
  auto ls = lines(path);
  ASSERT_EQ(ls.size(), kWriters);
  for (const auto& l : ls) {
    audit::Entry e;
    ASSERT_FALSE(jsonio::Decode(l, e));
    ASSERT_EQ(e.prevEntryHash, prev);
    ASSERT_EQ(sha256Hex(prev + withoutHash(l, e.entryHash)), e.entryHash);
    prev = e.entryHash;
  }
}

// A flush that fails takes the batch gathered behind it down with it: every
// writer of it gets the same error and not a byte of it is written.
TEST_F(AuditTrail, AFailedFlushFailsTheWritesGatheredBehindIt) {
  auto sink = open();
  ASSERT_TRUE(sink);
  int fd = fdOf(path);
  ASSERT_GE(fd, 0) << "the trail is not open on one descriptor";
  StalledFlush stall(fd);
  ASSERT_TRUE(stall.ok());
  Gathered g = writeWhileStalled(*sink, stall, [] {});
  ASSERT_TRUE(g.gathered);

  ASSERT_TRUE(g.first);
  EXPECT_EQ(g.first.Text(), "audit: entry written but not durable: sync " + path + ": invalid argument");
  for (const auto& err : g.behind) EXPECT_EQ(err.Text(), g.first.Text());
  EXPECT_EQ(sink->GetStats().batches, 1u) << "the batch behind a failed flush is never written";
  EXPECT_FALSE(stall.More()) << "nothing after the first line reached the trail";
  EXPECT_EQ(sink->Write(entry("host.info", std::string(audit::kSuccess))).Text(), g.first.Text());
}

// A call that does not wait for its line (Submit) is answered only once the
// line is on disk or kept off it: on an idle trail before Submit returns;
// behind a flush by the sink's answering thread, with what its batch got.
// Its answer may hold the last hold on the trail, which then ends on that
// thread.
TEST_F(AuditTrail, ASubmittedLineIsAnsweredOnceItsBatchIsSettled) {
  for (bool flushFails : {false, true}) {
    SCOPED_TRACE(flushFails ? "the stalled flush fails" : "the stalled flush succeeds");
    std::filesystem::remove(path);
    auto sink = open();
    ASSERT_TRUE(sink);
    std::optional<base::Error> idle;
    sink->Submit(entry("host.info", std::string(audit::kSuccess)), [&](const base::Error& e) { idle = e; });
    ASSERT_TRUE(idle.has_value()) << "an idle trail answers at once";
    EXPECT_FALSE(*idle) << idle->Text();
    EXPECT_EQ(lines(path).size(), 1u);

    int fd = fdOf(path);
    ASSERT_GE(fd, 0) << "the trail is not open on one descriptor";
    StalledFlush stall(fd);
    ASSERT_TRUE(stall.ok());
    base::Error first;
    std::thread leader([&] { first = sink->Write(entry("host.storage", std::string(audit::kSuccess))); });
    ASSERT_TRUE(waitFor([&] { return sink->GetStats().batches == 2; }));
    constexpr size_t kBehind = 3;
    std::mutex mu;
    std::vector<base::Error> got;
    std::vector<std::thread::id> by;
    std::weak_ptr<audit::Sink> weak = sink;
    for (size_t i = 0; i < kBehind; i++) {
      sink->Submit(entry(fmt::format("host.t{}", i), std::string(audit::kSuccess)),
                   [&, keep = sink](const base::Error& e) {
                     std::lock_guard lock(mu);
                     got.push_back(e);
                     by.push_back(std::this_thread::get_id());
                   });
    }
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(got.empty()) << "nothing is answered while its flush waits";
    }
    sink.reset();  // the answers hold the trail now
    bool restored = !flushFails && stall.RestoreFile(path);
    stall.Release();
    leader.join();
    ASSERT_TRUE(waitFor([&] { return weak.expired(); })) << "the trail ends with its last answer";
    // The answers were written under mu on the trail's thread; an expired
    // weak pointer alone orders nothing before these reads.
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), kBehind);
    for (size_t i = 0; i < kBehind; i++) {
      EXPECT_NE(by[i], std::this_thread::get_id());
      EXPECT_EQ(got[i].Text(), first.Text());
    }
    if (flushFails) {
      EXPECT_TRUE(first);
      EXPECT_EQ(lines(path).size(), 1u) << "nothing behind the failed flush was written";
    } else {
      ASSERT_TRUE(restored);
      EXPECT_FALSE(first) << first.Text();
      EXPECT_EQ(lines(path).size(), 1 + kBehind) << "the stalled line went to the pipe";
    }
  }
}

// A batch's answers go out while the next batch is flushed: a flush never
// waits for the sends of the one before. One answer is held here (a done
// that waits, standing for a slow send) while a line gathers behind another
// flush; that line must reach the trail all the same, and its own answer
// comes after the held one.
TEST_F(AuditTrail, AFlushDoesNotWaitForTheAnswersBeforeIt) {
  auto sink = open();
  ASSERT_TRUE(sink);
  int fd = fdOf(path);
  ASSERT_GE(fd, 0) << "the trail is not open on one descriptor";

  std::mutex mu;
  std::condition_variable cv;
  bool answering = false, release = false;
  auto held = [&](const base::Error&) {
    std::unique_lock lock(mu);
    answering = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto letGo = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };

  // The held answer: a line submitted behind a stalled flush, answered once
  // its own batch is flushed after it.
  bool heldAnswered = false;
  {
    StalledFlush stall(fd);
    ASSERT_TRUE(stall.ok());
    base::Error first;
    std::thread leader([&] { first = sink->Write(entry("host.a", std::string(audit::kSuccess))); });
    bool gathered = waitFor([&] { return sink->GetStats().batches == 1; });
    if (gathered) sink->Submit(entry("host.b", std::string(audit::kSuccess)), held);
    gathered = gathered && waitFor([&] { return sink->GetStats().gathered == 1; });
    bool restored = stall.RestoreFile(path);
    stall.Release();
    leader.join();
    ASSERT_TRUE(gathered && restored);
    EXPECT_FALSE(first) << first.Text();
    heldAnswered = waitFor([&] {
      std::lock_guard lock(mu);
      return answering;
    });
  }
  if (!heldAnswered) letGo();
  ASSERT_TRUE(heldAnswered);

  // While it is held: a line gathers behind another stalled flush.
  StalledFlush stall(fd);
  ASSERT_TRUE(stall.ok());
  base::Error third, behind;
  std::thread leader([&] { third = sink->Write(entry("host.c", std::string(audit::kSuccess))); });
  std::thread writer;
  bool gathered = waitFor([&] { return sink->GetStats().batches == 3; });
  if (gathered) {
    writer = std::thread([&] { behind = sink->Write(entry("host.d", std::string(audit::kSuccess))); });
    gathered = waitFor([&] { return sink->GetStats().gathered == 1; });
  }
  bool restored = stall.RestoreFile(path);
  stall.Release();
  leader.join();
  bool flushed = waitFor([&] { return lines(path).size() == 2; });
  letGo();
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(gathered && restored);
  EXPECT_TRUE(flushed) << "the line behind the second flush waited for the held answer";
  EXPECT_FALSE(third) << third.Text();
  EXPECT_FALSE(behind) << behind.Text();
  auto ls = lines(path);
  ASSERT_EQ(ls.size(), 2u) << "the stalled lines went to the pipes";
  EXPECT_NE(ls[0].find("host.b"), std::string::npos) << ls[0];
  EXPECT_NE(ls[1].find("host.d"), std::string::npos) << ls[1];
}

// A file size limit makes the kernel take part of a write and refuse the
// rest, as a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, old_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    Lift();
    ::signal(SIGXFSZ, oldHandler_);
  }
  bool ok() const { return ok_; }
  // Puts the old limit back, as a disk gets room again; any thread may call
  // it, and only the first call counts.
  void Lift() {
    std::call_once(lifted_, [this] { ::setrlimit(RLIMIT_FSIZE, &old_); });
  }

 private:
  std::once_flag lifted_;
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
  bool ok_ = false;
};

TEST_F(AuditTrail, AFailedWriteIsCutBackOffTheTrail) {
  auto sink = open();
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->Write(entry("host.info", std::string(audit::kSuccess))));
  ASSERT_FALSE(sink->Write(entry("host.storage", std::string(audit::kSuccess))));
  std::string before = dir.Read("log/host/audit.jsonl");

  testsupport::LogCapture log;
  base::Error err;
  {
    FileSizeLimit limit(before.size() + 40);
    ASSERT_TRUE(limit.ok());
    err = sink->Write(entry("host.reboot", std::string(audit::kFailure)));
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "audit: trail may be truncated after a failed write: write " + path + ": file too large");
  EXPECT_EQ(dir.Read("log/host/audit.jsonl"), before) << "the 40 bytes that went in were cut back off";
  EXPECT_TRUE(log.Has(
      fmt::format("mcp: audit trail {} cut back to {} bytes after a failed write", path, before.size())));
  EXPECT_EQ(sink->Write(entry("host.info", std::string(audit::kSuccess))).Text(), err.Text())
      << "the sink stays poisoned";

  // Closed as the program closes it: a thread of the sink's own may still
  // hold it a moment after the last answer, so letting go of it would not
  // release the lock at once.
  ASSERT_FALSE(sink->Close());
  sink = open();  // the next start finds a whole last line
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->Write(entry("host.info", std::string(audit::kSuccess))));
  auto ls = lines(path);
  ASSERT_EQ(ls.size(), 3u);
  audit::Entry second, third;
  ASSERT_FALSE(jsonio::Decode(ls[1], second));
  ASSERT_FALSE(jsonio::Decode(ls[2], third));
  EXPECT_EQ(third.prevEntryHash, second.entryHash);
}

// The disk fills up while many calls write at once, and has room again at
// once: every call told it succeeded has its line on the trail, every other
// call gets the one error (nothing is written after the failed write, whose
// lines the later ones chain to), the failed write is cut back, and the
// trail opens again with its chain whole.
TEST_F(AuditTrail, AFailureAmongConcurrentWritersLeavesAWholeChain) {
  auto sink = open();
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->Write(entry("host.info", std::string(audit::kSuccess))));
  const size_t start = dir.Read("log/host/audit.jsonl").size();

  constexpr int kThreads = 16, kEach = 40;
  std::vector<std::vector<std::pair<std::string, base::Error>>> got(kThreads);
  {
    testsupport::LogCapture log;  // the cut back is logged
    // About a third of the lines fit.
    FileSizeLimit limit(start + kThreads * kEach * start / 3);
    ASSERT_TRUE(limit.ok());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&sink, &got, &limit, t] {
        for (int i = 0; i < kEach; i++) {
          audit::Entry e = entry(fmt::format("tool.t{}", t), std::string(audit::kSuccess));
          std::string id = e.id;
          got[t].emplace_back(id, sink->Write(std::move(e)));
          if (got[t].back().second) limit.Lift();
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  std::set<std::string> answered;
  std::set<std::string> errors;
  for (const auto& mine : got) {
    for (const auto& [id, err] : mine) {
      if (err) {
        errors.insert(err.Text());
      } else {
        answered.insert(id);
      }
    }
  }
  ASSERT_FALSE(answered.empty());
  ASSERT_EQ(errors.size(), 1u) << "every failed call gets the one error";
  EXPECT_EQ(*errors.begin(),
            "audit: trail may be truncated after a failed write: write " + path + ": file too large");
  EXPECT_EQ(sink->Write(entry("host.info", std::string(audit::kSuccess))).Text(), *errors.begin())
      << "the sink stays poisoned";

  ASSERT_FALSE(sink->Close());
  sink = open();  // checks the last line against its own hash
  ASSERT_TRUE(sink);
  std::string prev;
  std::set<std::string> onTrail;
  for (const auto& l : lines(path)) {
    audit::Entry e;
    ASSERT_FALSE(jsonio::Decode(l, e)) << l;
    ASSERT_EQ(e.prevEntryHash, prev);
    ASSERT_EQ(sha256Hex(prev + withoutHash(l, e.entryHash)), e.entryHash);
    prev = e.entryHash;
    onTrail.insert(e.id);
  }
  for (const auto& id : answered) EXPECT_TRUE(onTrail.count(id)) << "answered but not on the trail: " << id;
}

// A write that takes nothing, as the kernel may answer one on a file
// system at its end, fails the sink instead of being asked again for ever.
// The trail's writes are made to take nothing by strace, under which this
// test binary runs the inner half.
constexpr const char* kZeroWriteTrail = "QV_AUDIT_ZERO_WRITE_TRAIL";

TEST(AuditZeroWrite, AWriteThatTakesNothingFailsTheSink) {
  if (std::getenv(kZeroWriteTrail) != nullptr) GTEST_SKIP() << "the outer half runs outside strace";
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) GTEST_SKIP() << "no /proc/self/exe to run this test binary again";
  const std::string strace = testsupport::Program("strace");
  ASSERT_FALSE(strace.empty());
  testsupport::TempDir dir;
  const std::string path = dir.Sub("log/host/audit.jsonl");
  // Only the writes to the trail take nothing (-P): the inner test's own
  // output reaches this one. A leak check cannot run under a tracer, so a
  // sanitizing build's inner half is told not to try.
  std::vector<std::string> env = {std::string(kZeroWriteTrail) + "=" + path};
  std::string asan = "ASAN_OPTIONS=detect_leaks=0";
  if (const char* given = std::getenv("ASAN_OPTIONS"))
    asan = "ASAN_OPTIONS=" + std::string(given) + ":detect_leaks=0";
  env.push_back(asan);
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) env.push_back("UBSAN_OPTIONS=" + std::string(ubsan));
  auto run = proc::Run({.argv = {strace, "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=write",
                                 "-e", "inject=write:retval=0", std::string(self, static_cast<size_t>(n)),
                                 "--gtest_filter=AuditZeroWrite.Inside"},
                        .env = env,
                        .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(run.ok()) << run.error().Text();
  ASSERT_FALSE(run->timed_out) << "the sink asked again for ever: " << run->output;
  EXPECT_EQ(run->exit_code, 0) << run->output;
  EXPECT_NE(run->output.find("[  PASSED  ] 1 test"), std::string::npos) << run->output;
}

TEST(AuditZeroWrite, Inside) {
  const char* path = std::getenv(kZeroWriteTrail);
  if (path == nullptr) GTEST_SKIP() << "run by AuditZeroWrite.AWriteThatTakesNothingFailsTheSink";
  auto sink = audit::Open(path);
  ASSERT_TRUE(sink.ok()) << sink.error().Text();
  auto err = (*sink)->Write(entry("host.info", std::string(audit::kSuccess)));
  EXPECT_EQ(err.Text(), fmt::format("audit: trail may be truncated after a failed write: write {}: "
                                    "input/output error",
                                    path));
}

TEST_F(AuditTrail, ClosedTrailRefusesWrites) {
  auto sink = open();
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->Close());
  EXPECT_FALSE(sink->Close()) << "a second close does nothing";
  EXPECT_EQ(sink->Write(entry("host.info", std::string(audit::kSuccess))).Text(), "audit: trail is closed");
  EXPECT_TRUE(audit::Open(path).ok()) << "closing released the lock";
}

}  // namespace
