// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QVariantMap>
#include <map>

class QAction;

namespace parlo {

// One item of a DBusMenu layout with its children: (ia{sv}av).
struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};

// An item's properties alone: (ia{sv}).
struct DBusMenuItem {
    int id = 0;
    QVariantMap properties;
};
using DBusMenuItemList = QList<DBusMenuItem>;

// Names of properties an item no longer has: (ias).
struct DBusMenuItemKeys {
    int id = 0;
    QStringList properties;
};
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;

// One event of EventGroup: (isvu).
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuEventList = QList<DBusMenuEvent>;

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItem& item);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItem& item);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& keys);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& keys);
QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event);
const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event);

// Makes the types above known to QtDBus; safe to call more than once.
void RegisterDBusMenuTypes();

// A label with Qt's mnemonic marker ('&') in DBusMenu's form ('_'); a
// literal '_' is doubled and "&&" is a literal '&'.
QString DBusMenuLabel(const QString& text);

// A QMenu shown to a StatusNotifierItem host over com.canonical.dbusmenu, as
// the host draws it itself. The layout mirrors the menu live: each change of
// its actions is announced with a new revision.
//
// A click arrives as an Event and triggers the action later from the event
// loop, never inside the D-Bus call: a handler may end the program or open a
// modal dialog. While a modal dialog is open nothing in the layout is
// enabled, and an event only brings that dialog forward, so no second dialog
// can open; a disabled menu offers nothing either.
class DBusMenuExporter final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ Version)
    Q_PROPERTY(QString TextDirection READ TextDirection)
    Q_PROPERTY(QString Status READ Status)
    Q_PROPERTY(QStringList IconThemePath READ IconThemePath)

public:
    explicit DBusMenuExporter(QObject* parent = nullptr);
    ~DBusMenuExporter() override;

    // Exports the object at `path` on `bus`.
    bool Export(QDBusConnection bus, const QString& path);
    // The menu to mirror; null exports an empty menu.
    void SetMenu(QMenu* menu);
    QMenu* Menu() const { return menu_; }
    uint Revision() const { return revision_; }

    uint Version() const { return 3; }
    QString TextDirection() const;
    QString Status() const { return QStringLiteral("normal"); }
    QStringList IconThemePath() const { return {}; }

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   parlo::DBusMenuLayoutItem& layout);
    parlo::DBusMenuItemList GetGroupProperties(const QList<int>& ids,
                                               const QStringList& propertyNames);
    QDBusVariant GetProperty(int id, const QString& name);
    void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
    QList<int> EventGroup(const parlo::DBusMenuEventList& events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

signals:
    void LayoutUpdated(uint revision, int parent);
    void ItemsPropertiesUpdated(const parlo::DBusMenuItemList& updatedProps,
                                const parlo::DBusMenuItemKeysList& removedProps);
    void ItemActivationRequested(int id, uint timestamp);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int IdOf(QAction* action);
    QAction* ActionOf(int id) const;
    // The menu that `id` opens: the root for 0, an action's submenu, or null.
    QMenu* MenuOf(int id) const;
    DBusMenuLayoutItem Layout(int id, QMenu* menu, int depth, const QStringList& names);
    QVariantMap Properties(int id, const QStringList& names);
    void Watch(QMenu* menu);
    // Announces a new layout from the event loop, once for many changes.
    void ScheduleLayoutUpdate();
    // Whether clicks are refused now; notes it so that a change is announced.
    bool Blocked();
    void HandleEvent(int id, const QString& eventId);

    QPointer<QMenu> menu_;
    QSet<QMenu*> watched_;
    std::map<QAction*, int> ids_;
    std::map<int, QPointer<QAction>> actions_;
    int nextId_ = 1;
    uint revision_ = 1;
    bool updateScheduled_ = false;
    bool exportedBlocked_ = false;
};

} // namespace parlo

Q_DECLARE_METATYPE(parlo::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(parlo::DBusMenuItem)
Q_DECLARE_METATYPE(parlo::DBusMenuItemKeys)
Q_DECLARE_METATYPE(parlo::DBusMenuEvent)
