// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QString>
#include <optional>

namespace parlo {

// The program's one desktop notification, over org.freedesktop.Notifications:
// shown or replaced, closed, and its default action reported with the
// activation token the notification server hands over with it.
//
// Every call is asynchronous and bounded: without a notification server, or
// on a bus that does not answer, nothing waits and nothing breaks; the
// notification is only missing.
class DesktopNotifications final : public QObject {
    Q_OBJECT
public:
    // `desktopEntry` names the desktop entry (without ".desktop"), `iconName`
    // the icon theme's name; `image` is shown where the name is not found.
    DesktopNotifications(QString desktopEntry, QString iconName, QImage image,
                         QDBusConnection bus = QDBusConnection::sessionBus(),
                         QObject* parent = nullptr);
    // Nothing of ours stays on the desktop after the program: a notification
    // shown is closed, without waiting for the server.
    ~DesktopNotifications() override;

    // Shows the notification, or replaces the one shown. Plain text: where
    // the server reads markup in the body, it is escaped.
    void Show(const QString& summary, const QString& body);
    // Takes the notification off the screen, if one is shown.
    void Close();
    // A notification is shown or on its way, as far as this side knows.
    bool Showing() const { return id_ != 0 || inFlight_; }

    static constexpr int kCallTimeoutMs = 2000;
    static constexpr char kService[] = "org.freedesktop.Notifications";
    static constexpr char kPath[] = "/org/freedesktop/Notifications";

signals:
    // The user chose the notification; `activationToken` lets the window take
    // the focus on a desktop that asks for one (empty when none was given).
    void Activated(const QString& activationToken);

private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnActivationToken(uint id, const QString& token);
    void OnClosed(uint id, uint reason);

private:
    struct Content {
        QString summary;
        QString body;
    };
    void AskCapabilities();
    void Send();
    void CloseNow();

    QDBusConnection bus_;
    const QString desktopEntry_;
    const QString iconName_;
    const QImage image_;
    // The server's id of the one shown; 0 while none is.
    uint id_ = 0;
    bool inFlight_ = false;
    bool closeWhenAnswered_ = false;
    // What to show once the call in flight (or the capabilities) answered.
    std::optional<Content> waiting_;
    // Whether the server reads markup in the body; unknown until it says.
    std::optional<bool> markup_;
    bool askingCapabilities_ = false;
    // Handed over just before the action it belongs to.
    QString token_;
    uint tokenId_ = 0;
};

} // namespace parlo
