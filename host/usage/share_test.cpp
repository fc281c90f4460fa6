/*
 * Checks which interfaces Kernel::share marks as Shared, and the error text it gives, over small
 * made-up interface tables. Each case fills a table-backed Links with bridge members and VLAN
 * parents, hands it to a Kernel, and runs share on a list whose marks all start out true. The
 * names still marked afterwards are joined in list order and compared as one string. Failing cases
 * are compared too, so they also fix how far marking got before the error.
 */
#include <map>

#include <gtest/gtest.h>

#include "host/usage/kernel.h"

namespace usage {
namespace {

// Bridges and VLANs as a table; a missing entry is an error.
class FakeLinks : public Links {
 public:
  std::map<std::string, std::vector<std::string>> members;
  std::map<std::string, std::string> parents;

  // Appends to dst without emptying it, so the caller clears it between bridges. A bridge entered
  // with an empty list succeeds and adds nothing, unlike a bridge with no entry.
  base::Error Members(const std::string& bridge, std::vector<std::string>& dst, const NameFn& name) override {
    auto it = members.find(bridge);
    if (it == members.end()) return base::Error::New("no answer");
    for (const auto& m : it->second) dst.push_back(name(m, -1));
    return {};
  }
  // Returns the parent as stored, without using the name function. An empty string is a successful
  // answer, on which shareVLANs leaves the VLAN unmarked.
  base::Result<std::string> Parent(const std::string& vlan, const NameFn& name) override {
    auto it = parents.find(vlan);
    if (it == parents.end()) return base::Error::New("no answer");
    return it->second;
  }
};

struct If {
  std::string name;
  uint8_t type;
};

// List order matters: share visits VLANs and then bridges in that order and stops at the first
// lookup that fails. Leaving a name out of parents or members is how a case provokes an error.
struct ShareCase {
  std::string name;
  std::vector<If> list;
  std::map<std::string, std::vector<std::string>> members;
  std::map<std::string, std::string> parents;
  std::string wantShared;  // the shared interfaces, in list order, blank-separated
  // Empty when share is expected to succeed.
  std::string wantErr;
};

constexpr uint8_t ether = 6, vlan = kIftL2VLAN, bridge = kIftBridge, lag = kIftLAG, ib = kIftInfiniband;

class ShareTest : public testing::TestWithParam<ShareCase> {};

TEST_P(ShareTest, Marks) {
  const auto& c = GetParam();
  auto links = std::make_shared<FakeLinks>();
  links->members = c.members;
  links->parents = c.parents;
  Kernel k(Sysctl(), links);
  std::vector<Interface> list;
  for (const auto& i : c.list) {
    Interface in;
    in.Name = i.name;
    in.Type = i.type;
    in.Shared = true;  // left from an earlier sample: recomputed from scratch
    list.push_back(in);
  }
  base::Error err = k.share(list);
  EXPECT_EQ(err.Text(), c.wantErr);
  std::string shared;
  for (const auto& i : list) {
    if (i.Shared) shared += (shared.empty() ? "" : " ") + i.Name;
  }
  EXPECT_EQ(shared, c.wantShared);
}

// BridgeOfUnlistedVlan keeps bridge3 counted because em9 is not listed, so vlan10 is still
// unmarked when joinsOnlyVLANs looks; markMembers marks it afterwards. In ParentUnreadable, lagg0
// and vlan10 are marked before vlan20 fails, and em0 stays unmarked because shareMembers is never
// reached. In MembersUnreadable, bridge0 has already marked em0 when bridge1 fails. Case names
// become test names, so they must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Rules, ShareTest,
    testing::Values(
        ShareCase{
            "VlanOnListedParent", {{"em0", ether}, {"vlan10", vlan}}, {}, {{"vlan10", "em0"}}, "vlan10", ""},
        ShareCase{
            "VlanParentNotListed", {{"em0", ether}, {"vlan10", vlan}}, {}, {{"vlan10", "igb0"}}, "", ""},
        ShareCase{"VlanWithoutParent", {{"vlan10", vlan}}, {}, {{"vlan10", ""}}, "", ""},
        ShareCase{"BridgeOfPorts",
                  {{"em0", ether}, {"tap0", ether}, {"bridge0", bridge}},
                  {{"bridge0", {"em0", "tap0"}}},
                  {},
                  "em0 tap0",
                  ""},
        ShareCase{"BridgeOfVlansOnly",
                  {{"em0", ether}, {"vlan10", vlan}, {"vlan20", vlan}, {"bridge1", bridge}},
                  {{"bridge1", {"vlan10", "vlan20"}}},
                  {{"vlan10", "em0"}, {"vlan20", "em0"}},
                  "vlan10 vlan20 bridge1",
                  ""},
        ShareCase{"BridgeOfVlanAndPort",
                  {{"em0", ether}, {"igb1", ether}, {"vlan10", vlan}, {"bridge2", bridge}},
                  {{"bridge2", {"vlan10", "igb1"}}},
                  {{"vlan10", "em0"}},
                  "igb1 vlan10",
                  ""},
        ShareCase{"BridgeOfUnlistedVlan",
                  {{"vlan10", vlan}, {"bridge3", bridge}},
                  {{"bridge3", {"vlan10"}}},
                  {{"vlan10", "em9"}},
                  "vlan10",
                  ""},
        ShareCase{"EmptyBridge", {{"bridge0", bridge}}, {{"bridge0", {}}}, {}, "", ""},
        ShareCase{"MemberNotListed", {{"bridge0", bridge}}, {{"bridge0", {"epair0a"}}}, {}, "", ""},
        ShareCase{"LagAndPorts", {{"igb0", ether}, {"igb1", ether}, {"lagg0", lag}}, {}, {}, "lagg0", ""},
        ShareCase{"Infiniband", {{"ib0", ib}}, {}, {}, "ib0", ""},
        ShareCase{"LaterBridgeSeesEarlierMarks",
                  {{"em0", ether}, {"vlan10", vlan}, {"bridge0", bridge}, {"bridge1", bridge}},
                  {{"bridge0", {"em0"}}, {"bridge1", {"vlan10"}}},
                  {{"vlan10", "em0"}},
                  "em0 vlan10 bridge1",
                  ""},
        ShareCase{"ParentUnreadable",
                  {{"lagg0", lag}, {"em0", ether}, {"vlan10", vlan}, {"vlan20", vlan}, {"bridge0", bridge}},
                  {{"bridge0", {"em0"}}},
                  {{"vlan10", "em0"}},
                  "lagg0 vlan10",
                  "the interface vlan20 is on cannot be read, so which interfaces to total is not known: no "
                  "answer"},
        ShareCase{
            "MembersUnreadable",
            {{"em0", ether}, {"bridge0", bridge}, {"bridge1", bridge}},
            {{"bridge0", {"em0"}}},
            {},
            "em0",
            "the members of bridge1 cannot be read, so which interfaces to total is not known: no answer"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace usage
