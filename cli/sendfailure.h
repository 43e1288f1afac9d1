// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/exception.h"

#include <QString>

namespace parlo::cli {

// A failure of one send in plain words, the way nc says them. errorCode is
// the client's LastErrorCode: when it has one, its system text says it best.
QString failureText(const Exception& e, int errorCode);

} // namespace parlo::cli
