// The descriptors a test's own process holds, found the same way on every
// system, FreeBSD's without /proc among them: by asking fstat(2) of each
// number in turn, until the walk has met as many open descriptors as
// fdbudget counts on that system, so it costs a step up to the highest one
// in use, not up to the process's limit.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The descriptors of this process open on the file at path (the same
// device and inode, by whatever name it was opened), lowest first; none
// when path names nothing.
std::vector<int> DescriptorsOn(const std::string& path);

// The numbers of the descriptors this process holds, lowest first.
std::vector<int> HeldDescriptors();

// Each descriptor this process holds as "<number> <kind>", lowest first;
// the kind is socket, pipe, file, directory, device or other (a kernel
// queue, say).
std::vector<std::string> DescribeDescriptors();

}  // namespace testsupport
