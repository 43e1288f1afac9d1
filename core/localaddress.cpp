// SPDX-License-Identifier: GPL-3.0-or-later
#include "localaddress.h"

#include <QElapsedTimer>
#include <mutex>
#include <system_error>
#include <thread>

// Shared with the lookup thread, which may outlive the owner: a lookup
// that hangs in the resolver is left to finish on its own.
struct TLocalAddress::State {
    std::function<QByteArray()> lookup;
    std::function<QByteArray()> quick;
    std::mutex mutex;
    QByteArray address;
    bool running = false;
    QElapsedTimer age; // invalid until the first lookup has ended
};

TLocalAddress::TLocalAddress(std::function<QByteArray()> lookup, std::function<QByteArray()> quick)
    : state_(std::make_shared<State>()) {
    state_->lookup = std::move(lookup);
    state_->quick = std::move(quick);
}

TLocalAddress::~TLocalAddress() = default;

void TLocalAddress::Refresh() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running || (state_->age.isValid() && state_->age.elapsed() < kFreshForMs))
            return;
        state_->running = true;
    }
    try {
        std::thread([state = state_] {
            QByteArray address;
            try {
                address = state->lookup();
            } catch (...) {
                // Out of descriptors or memory: the last answer stays.
            }
            std::lock_guard lock(state->mutex);
            if (!address.isEmpty())
                state->address = address;
            state->age.start();
            state->running = false;
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the next call tries again.
        std::lock_guard lock(state_->mutex);
        state_->running = false;
    }
}

QByteArray TLocalAddress::Current() {
    Refresh();
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->address.isEmpty())
            return state_->address;
    }
    return state_->quick();
}
