/*
 * Runs socketLinks against a scripted kernel, with no real bridge or VLAN. FakeIoctl supplies the
 * LinkOps, follows the addresses in the request records, and writes back member or parent records
 * that a test can spoil through its fields. Its ioctl function holds a pointer to the fake, so a
 * test can change those fields between calls on one socketLinks. Namer supplies the name function,
 * and both helpers must outlive the calls that use them.
 */
#include "host/usage/links.h"

#include <cerrno>
#include <cstring>
#include <deque>

#include <gtest/gtest.h>

#include "internal/kernelio/kernelio.h"

namespace usage {
namespace {

struct Namer {
  // A deque, because the function returns references: emplace_back keeps references to earlier
  // elements valid, which a reallocating vector would not.
  std::deque<std::string> names;
  NameFn fn() {
    return [this](std::string_view b, int64_t) -> const std::string& { return names.emplace_back(b); };
  }
};

// A kernel behind the socket: answers BRDGGIFS with the member records of
// a bridge (or a scripted length), and SIOCGETVLAN with a parent field.
struct FakeIoctl {
  std::vector<std::string> members;  // names, each written into an 80-byte record
  // Goes into every record, so members then only sets how many records there are.
  std::string rawMember;             // a 16-byte name field used instead, when set
  // Changes only the reported length, not the bytes copied, so a test can make the two disagree.
  std::optional<uint32_t> claimLen;  // the length the kernel says it wrote
  std::string parentField;           // 16 bytes
  int failErrno = 0;
  // Counts failed ioctls too, but stands still when a name is refused before the ioctl.
  int calls = 0;
  // The room offered in each answered BRDGGIFS request, in order, which shows when the buffer
  // grew.
  std::vector<size_t> bufferSizes;
  std::string lastName;

  LinkOps ops() {
    // A duplicate of descriptor 0 gives the links a real descriptor to own; the fake ioctl ignores
    // its number.
    return LinkOps{[] { return base::Result<fsutil::Fd>(fsutil::Fd(::dup(0))); },
                   [this](int, unsigned long request, void* arg) -> base::Error {
                     ++calls;
                     // Comes before the request is looked at, so it fails both kinds of ioctl.
                     if (failErrno != 0) return base::Error::FromErrno(failErrno);
                     if (request == kernelio::kSIOCGDRVSPEC) {
                       auto* drv = static_cast<ifdrvRec*>(arg);
                       lastName = drv->name;
                       EXPECT_EQ(drv->cmd, kBrdgGifs);
                       EXPECT_EQ(drv->len, sizeof(ifbifconfRec));
                       auto* conf = reinterpret_cast<ifbifconfRec*>(drv->data);
                       // Taken on the way in, since len is overwritten with the reply's length
                       // below.
                       bufferSizes.push_back(conf->len);
                       char* buf = reinterpret_cast<char*>(conf->buf);
                       std::string reply;
                       for (const auto& m : members) {
                         std::string rec(kIfbreqSize, '\0');
                         if (!rawMember.empty()) {
                           rec.replace(0, kIfNameSize, rawMember);
                         } else {
                           // Replaces as many bytes as it writes, so the record stays 80 bytes
                           // long and the zeros left after the name end it.
                           rec.replace(0, m.size(), m);
                         }
                         reply += rec;
                       }
                       // Cuts the list where the buffer ends: 17 members are 1360 bytes, of which
                       // a 1280-byte buffer gets the first 1280.
                       const size_t n = std::min<size_t>(reply.size(), conf->len);
                       std::memcpy(buf, reply.data(), n);
                       conf->len = claimLen ? *claimLen : static_cast<uint32_t>(n);
                       return {};
                     }
                     EXPECT_EQ(request, kernelio::kSIOCGETVLAN);
                     auto* req = static_cast<ifreqRec*>(arg);
                     lastName = req->name;
                     auto* vr = reinterpret_cast<vlanreqRec*>(req->data);
                     // Copies 16 bytes whatever the field's size, so parentField must hold that
                     // many when this line is reached.
                     std::memcpy(vr->parent, parentField.data(), kIfNameSize);
                     return {};
                   }};
  }
};

std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("tap" + std::to_string(i));
  return out;
}

TEST(SocketLinks, MembersGrowTheBuffer) {
  FakeIoctl k;
  k.members = names(3);
  socketLinks links(k.ops());
  Namer n;
  std::vector<std::string> dst{"kept"};
  ASSERT_FALSE(links.Members("bridge0", dst, n.fn()));
  EXPECT_EQ(dst, (std::vector<std::string>{"kept", "tap0", "tap1", "tap2"}));
  EXPECT_EQ(k.lastName, "bridge0");
  // Three records are 240 bytes, well short of 1280, so one request is enough.
  EXPECT_EQ(k.bufferSizes, (std::vector<size_t>{1280}));

  // 16 members fill 1280 bytes exactly: the list may have been cut, so it is
  // asked again with twice the room, which then stays.
  k.members = names(16);
  k.bufferSizes.clear();
  dst.clear();
  ASSERT_FALSE(links.Members("bridge0", dst, n.fn()));
  EXPECT_EQ(dst.size(), 16u);
  EXPECT_EQ(k.bufferSizes, (std::vector<size_t>{1280, 2560}));
  // The next request starts at 2560, where the 1280-byte reply leaves room, so there is no second
  // round.
  k.bufferSizes.clear();
  dst.clear();
  ASSERT_FALSE(links.Members("bridge0", dst, n.fn()));
  EXPECT_EQ(k.bufferSizes, (std::vector<size_t>{2560}));
}

TEST(SocketLinks, MembersBeyondTheLimit) {
  FakeIoctl k;
  // 4096 records are 327680 bytes and fill the largest buffer exactly, so the reply cannot be told
  // from a cut one and Members gives up.
  k.members = names(4096);
  socketLinks links(k.ops());
  Namer n;
  std::vector<std::string> dst;
  base::Error err = links.Members("bridge0", dst, n.fn());
  EXPECT_EQ(err.Text(), "bridge0 has more than 4096 members");
  EXPECT_EQ(links.bufferSize(), kMemberBufMax);
  EXPECT_TRUE(dst.empty());

  // 4095 records are 327600 bytes, 80 short of the buffer, so the list is known to be complete.
  // The earlier refusal does not stop later calls on the same object.
  k.members = names(4095);
  ASSERT_FALSE(links.Members("bridge0", dst, n.fn()));
  EXPECT_EQ(dst.size(), 4095u);
}

struct MemberErrCase {
  std::string name;
  std::function<void(FakeIoctl&)> setup;
  std::string bridge;
  std::string want;
  // 0 when the bridge's name is refused before the ioctl, 1 when the kernel was asked.
  int wantCalls;
};

class MemberErrTest : public testing::TestWithParam<MemberErrCase> {};

TEST_P(MemberErrTest, Refuses) {
  const auto& c = GetParam();
  FakeIoctl k;
  k.members = names(2);
  // Runs after the two default members are set, so a case can override them or any other field.
  c.setup(k);
  socketLinks links(k.ops());
  Namer n;
  std::vector<std::string> dst{"kept"};
  base::Error err = links.Members(c.bridge, dst, n.fn());
  EXPECT_EQ(err.Text(), c.want);
  // The entry from before the call must survive every kind of failure, with nothing added after
  // it.
  EXPECT_EQ(dst, std::vector<std::string>{"kept"});
  EXPECT_EQ(k.calls, c.wantCalls);
}

// A claim of 100 bytes leaves 20 over after one 80-byte record, and 5000 exceeds the 1280 offered.
// "bridge0123456789" has 16 characters, one more than fits beside the NUL. The first string of a
// case becomes part of the test's name, so it must hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Members, MemberErrTest,
    testing::Values(
        MemberErrCase{
            "NameWithoutEnd", [](FakeIoctl& k) { k.rawMember = std::string(16, 'x'); }, "bridge0",
            "the member list of bridge0 is malformed: member 1 of 2 has a name of 16 bytes with no end", 1},
        MemberErrCase{"EmptyName", [](FakeIoctl& k) { k.rawMember = std::string(16, '\0'); }, "bridge0",
                      "the member list of bridge0 is malformed: member 1 of 2 has no name", 1},
        MemberErrCase{
            "NotWholeRecords", [](FakeIoctl& k) { k.claimLen = 100; }, "bridge0",
            "the member list of bridge0 is malformed: the kernel's reply is 100 bytes, which is not a "
            "whole number of 80-byte members",
            1},
        MemberErrCase{
            "KernelClaimsMore", [](FakeIoctl& k) { k.claimLen = 5000; }, "bridge0",
            "ioctl SIOCGDRVSPEC(BRDGGIFS) on bridge0: the kernel says it wrote 5000 bytes into 1280", 1},
        MemberErrCase{"IoctlFails", [](FakeIoctl& k) { k.failErrno = ENXIO; }, "bridge0",
                      "ioctl SIOCGDRVSPEC(BRDGGIFS) on bridge0: no such device or address", 1},
        MemberErrCase{"NameTooLong", [](FakeIoctl&) {}, "bridge0123456789",
                      "\"bridge0123456789\" is not an interface's name", 0},
        MemberErrCase{"NameEmpty", [](FakeIoctl&) {}, "", "\"\" is not an interface's name", 0}),
    [](const auto& info) { return info.param.name; });

TEST(SocketLinks, Parent) {
  FakeIoctl k;
  socketLinks links(k.ops());
  Namer n;
  k.parentField = std::string("em0") + std::string(13, '\0');
  auto p = links.Parent("vlan10", n.fn());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p, "em0");
  EXPECT_EQ(k.lastName, "vlan10");

  k.parentField = std::string(16, '\0');
  p = links.Parent("vlan10", n.fn());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "");

  // With all 16 bytes in use there is no NUL, so fieldName refuses the field.
  k.parentField = std::string(16, 'y');
  p = links.Parent("vlan10", n.fn());
  EXPECT_EQ(p.error().Text(),
            "ioctl SIOCGETVLAN on vlan10: the parent in the kernel's reply: a name of 16 bytes with no end");

  k.failErrno = EINVAL;
  p = links.Parent("vlan10", n.fn());
  EXPECT_EQ(p.error().Text(), "ioctl SIOCGETVLAN on vlan10: invalid argument");

  // The 44-byte name is refused by setName, so the count of ioctls stands still; the message
  // quotes only the first 40 bytes.
  const int before = k.calls;
  p = links.Parent(std::string(40, 'v') + "tail", n.fn());
  EXPECT_EQ(p.error().Text(), "\"" + std::string(40, 'v') + "\" is not an interface's name");
  EXPECT_EQ(k.calls, before);
}

TEST(SocketLinks, SocketOpenedOnceAndRetried) {
  int opens = 0;
  bool fail = true;
  FakeIoctl k;
  LinkOps ops = k.ops();
  // Captures by reference, so clearing fail below also reaches the copy of ops that links keeps.
  ops.socket = [&]() -> base::Result<fsutil::Fd> {
    ++opens;
    if (fail) return base::Error::FromErrno(EMFILE);
    return fsutil::Fd(::dup(0));
  };
  socketLinks links(ops);
  Namer n;
  auto p = links.Parent("vlan10", n.fn());
  EXPECT_EQ(p.error().Text(), "socket: too many open files");
  fail = false;
  k.parentField = std::string(16, '\0');
  ASSERT_TRUE(links.Parent("vlan10", n.fn()));
  ASSERT_TRUE(links.Parent("vlan11", n.fn()));
  // Two opens for three calls: the first fails and leaves no descriptor behind, the second
  // succeeds, and the third call reuses its socket.
  EXPECT_EQ(opens, 2);
}

}  // namespace
}  // namespace usage
