// The last system error of the calling thread and its text.
#pragma once

#include <string>

namespace qx {

/// errno of the calling thread.
int LastSystemError();
void SetLastSystemError(int code);

/// The system's message text for an error code, or an empty string when it has none.
std::string SystemMessage(int code);

}  // namespace qx
