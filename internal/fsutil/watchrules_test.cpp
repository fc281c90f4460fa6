#include "internal/fsutil/watchrules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fsutil::watchrules {
namespace {

enum class Asked { kWhole, kWay, kMounts };

uint32_t asked(Asked a) {
  switch (a) {
    case Asked::kWhole:
      return kWhole;
    case Asked::kWay:
      return kWay;
    case Asked::kMounts:
      return kMounts;
  }
  return 0;
}

struct Case {
  std::string name;
  Asked of;
  // The notes (or file-system events) that report the change, any one of
  // which is enough, as kqueue(2) describes them.
  uint32_t reportedBy;
};

// Each change the watch promises to hear of is reported by a note it asks
// for.
TEST(WatchRules, EveryPromisedChangeIsAskedFor) {
  const std::vector<Case> cases = {
      {"a_file_written", Asked::kWhole, kWrite},
      {"a_file_grown", Asked::kWhole, kWrite | kExtend},
      {"a_file_written_through_a_mapping_then_closed", Asked::kWhole, kCloseWrite},
      {"its_attributes_changed", Asked::kWhole, kAttrib},
      {"a_hard_link_made_or_removed", Asked::kWhole, kLink},
      {"it_was_removed", Asked::kWhole, kDelete},
      {"it_was_renamed", Asked::kWhole, kRename},
      {"its_file_system_unmounted", Asked::kWhole, kRevoke},
      {"a_name_added_or_removed_in_a_directory", Asked::kWhole, kWrite},
      {"a_name_renamed_into_or_out_of_a_directory", Asked::kWhole, kExtend | kWrite},
      {"a_subdirectory_made_or_removed", Asked::kWhole, kLink | kWrite},
      {"a_directory_on_the_way_renamed", Asked::kWay, kRename},
      {"a_directory_on_the_way_removed", Asked::kWay, kDelete},
      {"a_directory_on_the_way_made_unreadable", Asked::kWay, kAttrib},
      {"the_file_system_under_the_way_unmounted", Asked::kWay, kRevoke},
      {"a_file_system_mounted_anywhere", Asked::kMounts, kMount},
      {"a_file_system_unmounted_anywhere", Asked::kMounts, kUnmount},
  };
  for (const auto& c : cases) EXPECT_NE(asked(c.of) & c.reportedBy, 0u) << c.name;
}

// A directory on the way says nothing of the path when names come and go
// in it: the way asks for none of the notes that report them, or every
// file made beside a watched path would read it again.
TEST(WatchRules, TheWayIgnoresNamesComingAndGoing) {
  EXPECT_EQ(kWay & (kWrite | kExtend | kLink | kCloseWrite), 0u);
  EXPECT_EQ(kWay & ~kWhole, 0u) << "a directory watched whole hears all the way hears";
}

}  // namespace
}  // namespace fsutil::watchrules
