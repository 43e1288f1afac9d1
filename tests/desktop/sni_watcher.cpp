// SPDX-License-Identifier: GPL-3.0-or-later
// A stand-in org.kde.StatusNotifierWatcher for the desktop test: it says a
// host is there, takes the items that register and lists them, as KDE
// Plasma's or GNOME's AppIndicator watcher does. Runs on the session bus
// until it is killed; prints "ready" once it owns its name.
//
// With --silent it takes the watcher's name and never answers anything: a
// watcher that hangs.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QStringList>
#include <cstdio>
#include <cstring>
#include <unistd.h>

class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ IsStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ RegisteredStatusNotifierItems)

public:
    Watcher() {
        owners_.setConnection(QDBusConnection::sessionBus());
        owners_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        connect(&owners_, &QDBusServiceWatcher::serviceUnregistered, this,
                [this](const QString& owner) {
                    owners_.removeWatchedService(owner);
                    for (const QString& item : QStringList(items_)) {
                        if (item == owner || item.startsWith(owner + u'/')) {
                            items_.removeAll(item);
                            emit StatusNotifierItemUnregistered(item);
                        }
                    }
                });
    }

    bool IsStatusNotifierHostRegistered() const { return true; }
    int ProtocolVersion() const { return 0; }
    QStringList RegisteredStatusNotifierItems() const { return items_; }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        // An item may name itself by its object path only.
        const QString item = service.startsWith(u'/') ? message().service() + service : service;
        if (items_.contains(item))
            return;
        items_ << item;
        // Forgotten when its owner leaves the bus, as real watchers do.
        owners_.addWatchedService(service.startsWith(u'/') ? message().service() : service);
        emit StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList items_;
    QDBusServiceWatcher owners_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Watcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"))) {
        std::fprintf(stderr, "sni_watcher: cannot take the watcher's name\n");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    if (argc > 1 && std::strcmp(argv[1], "--silent") == 0) {
        // No event loop: calls wait in the bus's queue.
        for (;;)
            pause();
    }
    return QCoreApplication::exec();
}

#include "sni_watcher.moc"
