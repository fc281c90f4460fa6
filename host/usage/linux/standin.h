// The Linux stand-in's kernel reader and links (linux/), named for its tests.
#pragma once

#include <memory>

#include "host/usage/links.h"
#include "host/usage/reading.h"

namespace usage {

// FreeBSD's records built from /proc and /sys (the mapping is at the top of
// linux/sysctl.cpp). Its device records hold whole names: a kernel source
// over it reads them with DeviceNames::Whole.
Sysctl LinuxSysctl();
// Bridge members and VLAN parents from /sys/class/net.
std::shared_ptr<Links> NewSysfsLinks();

}  // namespace usage
