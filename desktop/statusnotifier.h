// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/dbusmenu.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

class QDBusServiceWatcher;

namespace parlo {

// A picture as StatusNotifierItem hosts take it: (iiay), ARGB32 pixels in
// network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using SniPixmaps = QList<SniPixmap>;

// The item's tooltip: (sa(iiay)ss), an icon name, pictures, title, text.
struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString description;
};

QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap);
QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& tip);
const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& tip);

// The icon's pictures at the sizes hosts draw.
SniPixmaps SniPixmapsOf(const QIcon& icon);

inline constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
inline constexpr char kItemPath[] = "/StatusNotifierItem";
inline constexpr char kMenuPath[] = "/MenuBar";

// One icon as a StatusNotifierItem on its own connection to the session bus,
// under a name of its own, with its menu over DBusMenu. A host's mouse calls
// become activations, as Qt reports them for its own icon.
class StatusNotifierItem final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ Category)
    Q_PROPERTY(QString Id READ Id)
    Q_PROPERTY(QString Title READ Title)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(int WindowId READ WindowId)
    Q_PROPERTY(QString IconThemePath READ IconThemePath)
    Q_PROPERTY(QString IconName READ IconName)
    Q_PROPERTY(parlo::SniPixmaps IconPixmap READ IconPixmap)
    Q_PROPERTY(QString OverlayIconName READ Empty)
    Q_PROPERTY(parlo::SniPixmaps OverlayIconPixmap READ NoPixmaps)
    Q_PROPERTY(QString AttentionIconName READ Empty)
    Q_PROPERTY(parlo::SniPixmaps AttentionIconPixmap READ NoPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ Empty)
    Q_PROPERTY(parlo::SniToolTip ToolTip READ ToolTip)
    Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ Menu)

public:
    using Activated = std::function<void(QSystemTrayIcon::ActivationReason)>;

    explicit StatusNotifierItem(Activated activated);
    ~StatusNotifierItem() override;

    // Connects, takes the item's name and exports it; false when the bus is
    // not there.
    bool Export();
    // Tells the watcher about the item, without waiting for its answer.
    void Register();
    QString ServiceName() const { return service_; }
    const QDBusConnection& Bus() const { return bus_; }

    void SetIcon(const QIcon& icon);
    void SetToolTip(const QString& text);
    void SetMenu(QMenu* menu) { menu_.SetMenu(menu); }
    DBusMenuExporter& MenuExporter() { return menu_; }

    QString Category() const { return QStringLiteral("ApplicationStatus"); }
    QString Id() const;
    QString Title() const { return QStringLiteral("Parlo"); }
    QString Status() const { return QStringLiteral("Active"); }
    int WindowId() const { return 0; }
    QString IconThemePath() const { return {}; }
    QString IconName() const { return icon_.name(); }
    SniPixmaps IconPixmap() const { return pixmaps_; }
    QString Empty() const { return {}; }
    SniPixmaps NoPixmaps() const { return {}; }
    SniToolTip ToolTip() const;
    bool ItemIsMenu() const { return false; }
    QDBusObjectPath Menu() const { return QDBusObjectPath(QString::fromLatin1(kMenuPath)); }

public slots:
    void Activate(int x, int y);
    void SecondaryActivate(int x, int y);
    void ContextMenu(int x, int y);
    void Scroll(int delta, const QString& orientation);

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

private:
    // Reported later from the event loop: the host's call has its answer
    // first, and a handler may open a modal dialog.
    void Report(QSystemTrayIcon::ActivationReason reason);

    Activated activated_;
    QString connectionName_;
    QDBusConnection bus_;
    QString service_;
    QIcon icon_;
    SniPixmaps pixmaps_;
    QString toolTip_;
    DBusMenuExporter menu_;
};

// Whether a StatusNotifierItem host is there: the watcher is on the session
// bus and says a host has registered with it. Follows the watcher and its
// hosts as they come and go; every call is bounded.
class StatusNotifierWatch final : public QObject {
    Q_OBJECT

public:
    enum class Host {
        Absent,     // no watcher, or it says no host has registered
        Registered, // the watcher says a host has registered
        Unanswered, // a watcher owns its name but did not answer in time
    };
    // How long the first question to the watcher may hold the program up.
    static constexpr int kCallTimeoutMs = 500;
    // How long a later question may wait in the background.
    static constexpr int kPatientTimeoutMs = 30000;

    StatusNotifierWatch();
    ~StatusNotifierWatch() override;

    // The last answer, asking the watcher once (bounded) the first time.
    Host State();

signals:
    // The answer changed; also when a watcher came back with a host, since
    // the items must register again then.
    void Changed(parlo::StatusNotifierWatch::Host host);

private slots:
    void HostsChanged();

private:
    void Ask(bool watcherCameBack, int timeoutMs);
    void Answer(Host host, bool watcherCameBack);

    QDBusConnection bus_;
    std::unique_ptr<QDBusServiceWatcher> serviceWatcher_;
    bool asked_ = false;
    Host host_ = Host::Absent;
    quint64 question_ = 0;
};

} // namespace parlo

Q_DECLARE_METATYPE(parlo::SniPixmap)
Q_DECLARE_METATYPE(parlo::SniToolTip)
