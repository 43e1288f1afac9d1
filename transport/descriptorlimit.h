// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace parlo {

// Raises this process's soft limit on open descriptors to its hard limit.
// Every connection served costs descriptors, and the usual soft limit of
// 1024 is far below what the hard limit allows. Does nothing when it cannot.
void raiseDescriptorLimit();

} // namespace parlo
