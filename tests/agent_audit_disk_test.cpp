// The audit trail of the running agent on a full disk: calls past the
// disk's space still answer, and the trail reopens once space is freed. The
// small disk is a tmpfs in a mount namespace of the test's own, which only
// Linux gives a process; the other audit trail tests are in
// agent_audit_test.cpp and run everywhere.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/agentproc.h"
#include "testsupport/tempdir.h"

namespace {

using agenttest::Agent;

// A small tmpfs of our own, unmounted when the test ends. It is mounted in
// a mount namespace of this thread's own (the agent it starts shares it),
// every mount there private: neither the mount nor its unmount reaches the
// machine's, where every process that watches files would hear of them and
// read again what it keeps, in the middle of other tests that count reads.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    ::mkdir(dir.c_str(), 0700);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
      err_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (err_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& err() const { return err_; }

 private:
  std::string dir_;
  std::string err_;
};

// Fills the filesystem of path with a file of its own, up to the last page.
void fill(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Calls past the disk's space still answer and are logged as audit failures;
// the failed write leaves no partial line, so once space is freed the agent
// starts again on the same trail.
TEST(AgentAudit, AFullDiskLeavesATrailThatReopens) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testsupport::TempDir root;
  root.Write(".quorvane-host-root", "");
  SmallTmpfs disk(root.Sub("disk"));
  if (!disk.err().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.err();
  const std::string trail = root.Sub("disk/audit.jsonl");
  {
    Agent agent(root.path(), agenttest::AuditTrailConfig(trail));
    ASSERT_TRUE(agent.listening()) << agent.Log();
    for (int i = 0; i < 3; i++) ASSERT_FALSE(agent.Call("agent.ping", "{}").isError);

    fill(root.Sub("disk/filler"));
    // The trail's last page still has room for a line or a part of one.
    int calls = 0;
    while (calls < 200 && agent.Log().find("AUDIT WRITE FAILED") == std::string::npos) {
      auto got = agent.Call("agent.ping", fmt::format(R"({{"n":{}}})", calls++));
      EXPECT_FALSE(got.isError) << "an audit failure changed the reply: " << got.text;
    }
    for (int i = 0; i < 2; i++) EXPECT_FALSE(agent.Call("agent.ping", "{}").isError);
    std::string log = agent.Log();
    EXPECT_EQ(count(log,
                    "mcp: AUDIT WRITE FAILED for \"agent.ping\": audit: trail may be truncated after a "
                    "failed write: write " +
                        trail + ": no space left on device"),
              3u)
        << log;
    std::string text = root.Read("disk/audit.jsonl");
    ASSERT_FALSE(text.empty());
    // The failed write took the rest of the trail's last page and was cut
    // back, unless a line happened to end exactly at the page's end.
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_TRUE(log.find("mcp: audit trail " + trail + " cut back to " + std::to_string(text.size()) +
                         " bytes after a failed write") != std::string::npos ||
                text.size() % page == 0)
        << log;
    EXPECT_EQ(text.back(), '\n') << "the trail ends in a partial line";
    EXPECT_EQ(agent.Stop(), 0) << "not an orderly exit";
  }
  ASSERT_EQ(::unlink(root.Sub("disk/filler").c_str()), 0);

  Agent again(root.path(), agenttest::AuditTrailConfig(trail));
  ASSERT_TRUE(again.listening()) << "the trail did not reopen:\n" << again.Log();
  EXPECT_FALSE(again.Call("agent.ping", "{}").isError);
  EXPECT_EQ(again.Stop(), 0) << "not an orderly exit";
  EXPECT_EQ(agenttest::VerifyAuditTrail(trail), "");
}

}  // namespace
