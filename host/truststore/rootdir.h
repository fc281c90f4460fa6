// The trust store reads and writes beneath the host root through the
// host root's confined directory.
#pragma once

#include "host/root/dir.h"

namespace truststore {

using hostroot::RootDir;

}  // namespace truststore
