/*
 * Holds the single definition of the error that escape refusals match.
 */
#include "internal/fsutil/beneath.h"

namespace fsutil {

const base::Error ErrEscapes = base::Error::New("path escapes from its directory");

}  // namespace fsutil
