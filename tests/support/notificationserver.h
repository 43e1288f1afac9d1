// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A session bus of the test's own, and a notification server on it that
// records what it is told and can send its signals.
#include <QDBusConnection>
#include <QDBusContext>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <vector>

// A dbus-daemon of the test's own.
class PrivateBus {
public:
    PrivateBus() {
        // Staying in the foreground keeps the daemon a direct child of this process, so the
        // destructor's kill reaches it; the address it prints on standard output is what readLine
        // picks up.
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        // If either wait runs out, the address stays empty and Up() returns false.
        if (daemon_.waitForStarted(5000) && daemon_.waitForReadyRead(5000))
            address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        // Qt keeps named connections process-wide, so without this a later bus reusing a name
        // would get the old connection back.
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    bool Up() const { return !address_.isEmpty(); }
    QDBusConnection Connect(const QString& name) {
        names_ << name;
        return QDBusConnection::connectToBus(address_, name);
    }

private:
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

struct Notification {
    QString app;
    uint replaces = 0;
    QString icon, summary, body;
    QStringList actions;
    QVariantMap hints;
};

// QDBusContext is what lets a slot hold back the reply to the call in progress.
class FakeServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    bool answers = true;
    std::vector<Notification> shown;
    std::vector<uint> closed;

public slots:
    QStringList GetCapabilities() {
        // The list returned below is then not sent, so the caller waits until its own timeout.
        if (!answers)
            setDelayedReply(true); // and never replies
        return capabilities;
    }
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
        shown.push_back({app, replaces, icon, summary, body, actions, hints});
        // A replacement keeps its id: the first new notification gets 41, a call replacing 41
        // returns 41, and the next new one gets 42. All three are added to `shown`.
        return replaces != 0 ? replaces : ++lastId_;
    }
    // Only records the id; a test that wants NotificationClosed must emit it itself.
    void CloseNotification(uint id) { closed.push_back(id); }

signals:
    void ActionInvoked(uint id, const QString& action);
    void ActivationToken(uint id, const QString& token);
    void NotificationClosed(uint id, uint reason);

private:
    uint lastId_ = 40;
};

// Serves the notification name on `bus` from a connection of its own.
inline bool serveNotifications(PrivateBus& bus, FakeServer& fake) {
    QDBusConnection server = bus.Connect(QStringLiteral("server"));
    // The object goes up before the name is claimed, so a client that sees the name finds the
    // object there.
    return server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                 QDBusConnection::ExportAllSlots |
                                     QDBusConnection::ExportAllSignals) &&
           server.registerService(QStringLiteral("org.freedesktop.Notifications"));
}
