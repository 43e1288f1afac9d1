// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <functional>

namespace parlo {

// Calls `onSignal` on the thread of `context`, from its event loop, when the
// process gets SIGINT, SIGTERM or SIGHUP. One handler per process.
void onTerminationSignals(QObject* context, std::function<void()> onSignal);

} // namespace parlo
