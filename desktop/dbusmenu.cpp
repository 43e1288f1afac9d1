// SPDX-License-Identifier: GPL-3.0-or-later
#include "dbusmenu.h"

#include "desktop/modaldialog.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QBuffer>
#include <QDBusMetaType>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

namespace parlo {
namespace {

constexpr int kRootId = 0;
constexpr int kMenuIconSize = 16;

QByteArray Png(const QIcon& icon) {
    const QPixmap pixmap = icon.pixmap(kMenuIconSize, kMenuIconSize);
    if (pixmap.isNull())
        return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    pixmap.save(&buffer, "PNG");
    return png;
}

// Only the names asked for; all when none are named.
QVariantMap Filtered(QVariantMap properties, const QStringList& names) {
    if (names.isEmpty())
        return properties;
    for (auto it = properties.begin(); it != properties.end();) {
        if (names.contains(it.key()))
            ++it;
        else
            it = properties.erase(it);
    }
    return properties;
}

} // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.beginArray(QMetaType::fromType<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuLayoutItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    item.children.clear();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        item.children << qdbus_cast<DBusMenuLayoutItem>(child.variant());
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItem& item) {
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItem& item) {
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuItemKeys& keys) {
    argument.beginStructure();
    argument << keys.id << keys.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuItemKeys& keys) {
    argument.beginStructure();
    argument >> keys.id >> keys.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const DBusMenuEvent& event) {
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, DBusMenuEvent& event) {
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

void RegisterDBusMenuTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<DBusMenuItemList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        // The slots name the lists by these names: QtDBus finds their types
        // by name, and a typedef is not one unless registered as such.
        qRegisterMetaType<DBusMenuItemList>("parlo::DBusMenuItemList");
        qRegisterMetaType<DBusMenuItemKeysList>("parlo::DBusMenuItemKeysList");
        qRegisterMetaType<DBusMenuEventList>("parlo::DBusMenuEventList");
        return true;
    }();
    (void)registered;
}

QString DBusMenuLabel(const QString& text) {
    QString label;
    label.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'_') {
            label += QStringLiteral("__");
        } else if (c == u'&') {
            if (i + 1 < text.size() && text.at(i + 1) == u'&') {
                label += u'&';
                ++i;
            } else if (i + 1 < text.size()) {
                label += u'_';
            }
        } else {
            label += c;
        }
    }
    return label;
}

DBusMenuExporter::DBusMenuExporter(QObject* parent) : QObject(parent) {
    RegisterDBusMenuTypes();
    // A modal dialog opening or closing moves the focus to another window:
    // the host learns that the items' state changed.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] {
        const bool wasBlocked = exportedBlocked_;
        if (menu_ && Blocked() != wasBlocked)
            ScheduleLayoutUpdate();
    });
}

DBusMenuExporter::~DBusMenuExporter() = default;

bool DBusMenuExporter::Export(QDBusConnection bus, const QString& path) {
    return bus.registerObject(path, this,
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                  QDBusConnection::ExportAllProperties);
}

void DBusMenuExporter::SetMenu(QMenu* menu) {
    if (menu == menu_)
        return;
    for (QMenu* const watched : std::as_const(watched_))
        watched->removeEventFilter(this);
    watched_.clear();
    menu_ = menu;
    if (menu)
        Watch(menu);
    ScheduleLayoutUpdate();
}

QString DBusMenuExporter::TextDirection() const {
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl")
                                                                 : QStringLiteral("ltr");
}

void DBusMenuExporter::Watch(QMenu* menu) {
    if (watched_.contains(menu))
        return;
    watched_.insert(menu);
    menu->installEventFilter(this);
    connect(menu, &QObject::destroyed, this, [this, menu] {
        watched_.remove(menu);
        ScheduleLayoutUpdate();
    });
}

bool DBusMenuExporter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ActionAdded:
    case QEvent::ActionChanged:
    case QEvent::ActionRemoved:
    case QEvent::EnabledChange:
        ScheduleLayoutUpdate();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void DBusMenuExporter::ScheduleLayoutUpdate() {
    if (updateScheduled_)
        return;
    updateScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        updateScheduled_ = false;
        ++revision_;
        emit LayoutUpdated(revision_, kRootId);
    });
}

bool DBusMenuExporter::Blocked() {
    exportedBlocked_ = QApplication::activeModalWidget() || !menu_ || !menu_->isEnabled();
    return exportedBlocked_;
}

int DBusMenuExporter::IdOf(QAction* action) {
    const auto found = ids_.find(action);
    if (found != ids_.end() && actions_[found->second] == action)
        return found->second;
    const int id = nextId_++;
    ids_[action] = id;
    actions_[id] = action;
    return id;
}

QAction* DBusMenuExporter::ActionOf(int id) const {
    const auto found = actions_.find(id);
    return found == actions_.end() ? nullptr : found->second.data();
}

QMenu* DBusMenuExporter::MenuOf(int id) const {
    if (id == kRootId)
        return menu_;
    QAction* const action = ActionOf(id);
    return action ? action->menu() : nullptr;
}

QVariantMap DBusMenuExporter::Properties(int id, const QStringList& names) {
    QVariantMap properties;
    if (id == kRootId) {
        properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        return Filtered(properties, names);
    }
    QAction* const action = ActionOf(id);
    if (!action)
        return properties;
    properties.insert(QStringLiteral("visible"), action->isVisible());
    if (action->isSeparator()) {
        properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
        return Filtered(properties, names);
    }
    properties.insert(QStringLiteral("label"), DBusMenuLabel(action->text()));
    properties.insert(QStringLiteral("enabled"), action->isEnabled() && !exportedBlocked_);
    const QIcon icon = action->icon();
    if (!icon.isNull() && action->isIconVisibleInMenu()) {
        if (!icon.name().isEmpty())
            properties.insert(QStringLiteral("icon-name"), icon.name());
        const QByteArray png = Png(icon);
        if (!png.isEmpty())
            properties.insert(QStringLiteral("icon-data"), png);
    }
    if (action->isCheckable()) {
        properties.insert(QStringLiteral("toggle-type"),
                          action->actionGroup() && action->actionGroup()->isExclusive()
                              ? QStringLiteral("radio")
                              : QStringLiteral("checkmark"));
        properties.insert(QStringLiteral("toggle-state"), action->isChecked() ? 1 : 0);
    }
    if (action->menu()) {
        properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        Watch(action->menu());
    }
    return Filtered(properties, names);
}

DBusMenuLayoutItem DBusMenuExporter::Layout(int id, QMenu* menu, int depth,
                                            const QStringList& names) {
    DBusMenuLayoutItem item{id, Properties(id, names), {}};
    if (!menu || depth == 0)
        return item;
    for (QAction* const action : menu->actions()) {
        const int child = IdOf(action);
        item.children << Layout(child, action->menu(), depth < 0 ? depth : depth - 1, names);
    }
    return item;
}

uint DBusMenuExporter::GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                                 DBusMenuLayoutItem& layout) {
    Blocked();
    layout = Layout(parentId, MenuOf(parentId), recursionDepth, propertyNames);
    return revision_;
}

DBusMenuItemList DBusMenuExporter::GetGroupProperties(const QList<int>& ids,
                                                      const QStringList& propertyNames) {
    Blocked();
    DBusMenuItemList items;
    for (const int id : ids) {
        if (id == kRootId || ActionOf(id))
            items << DBusMenuItem{id, Properties(id, propertyNames)};
    }
    return items;
}

QDBusVariant DBusMenuExporter::GetProperty(int id, const QString& name) {
    Blocked();
    return QDBusVariant(Properties(id, {name}).value(name));
}

void DBusMenuExporter::HandleEvent(int id, const QString& eventId) {
    if (BringModalDialogForward() || eventId != QLatin1String("clicked"))
        return;
    QPointer<QAction> action = ActionOf(id);
    if (!action)
        return;
    // Later from the event loop, as the shell posts its messages.
    QTimer::singleShot(0, this, [this, action] {
        if (!action || BringModalDialogForward() || !menu_ || !menu_->isEnabled() ||
            !action->isEnabled())
            return;
        action->trigger();
    });
}

void DBusMenuExporter::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
    HandleEvent(id, eventId);
}

QList<int> DBusMenuExporter::EventGroup(const DBusMenuEventList& events) {
    QList<int> errors;
    for (const DBusMenuEvent& event : events) {
        if (event.id != kRootId && !ActionOf(event.id))
            errors << event.id;
        else
            HandleEvent(event.id, event.eventId);
    }
    return errors;
}

bool DBusMenuExporter::AboutToShow(int) {
    const bool wasBlocked = exportedBlocked_;
    BringModalDialogForward();
    // Asks the host to read the layout again when the items' state changed.
    return Blocked() != wasBlocked || updateScheduled_;
}

QList<int> DBusMenuExporter::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
    QList<int> updates;
    for (const int id : ids) {
        if (id != kRootId && !ActionOf(id))
            idErrors << id;
        else if (AboutToShow(id))
            updates << id;
    }
    return updates;
}

} // namespace parlo
