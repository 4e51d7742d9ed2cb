/*
 * Throws EAbort from one place; control never returns to the caller.
 */
#include "platform/exception.h"

namespace platform {

void Abort() { throw EAbort(); }

}  // namespace platform
