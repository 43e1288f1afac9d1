// SPDX-License-Identifier: GPL-3.0-or-later
#include "statusnotifier.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QImage>
#include <QtEndian>
#include <atomic>

namespace parlo {
namespace {

// Puts an icon on the session bus for StatusNotifierItem hosts and keeps track of whether such a
// host is there. An item is built first, then exported on its own connection, and only then made
// known to the watcher; later icon and tooltip changes are stored before the signal that makes
// hosts read them again. The watch puts one question to the watcher, blocking the first time and
// in the background afterwards. A running question number decides which background answer still
// counts, and listeners hear of it through one signal.
constexpr int kIconSizes[] = {16, 22, 32, 48};
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";

// The static's initialiser runs once however many items are built. The alias is registered by name
// as well, because the properties spell their type as parlo::SniPixmaps.
void RegisterSniTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmaps>();
        qDBusRegisterMetaType<SniToolTip>();
        qRegisterMetaType<SniPixmaps>("parlo::SniPixmaps");
        return true;
    }();
    (void)registered;
}

QDBusMessage HostRegisteredQuestion() {
    QDBusMessage question = QDBusMessage::createMethodCall(
        QString::fromLatin1(kWatcherService), QString::fromLatin1(kWatcherPath),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    question << QString::fromLatin1(kWatcherInterface)
             << QStringLiteral("IsStatusNotifierHostRegistered");
    return question;
}

// Timeouts are sorted out first, since they are errors too and would otherwise count as Absent.
// Any other error, such as nobody owning the watcher's name, does mean Absent.
StatusNotifierWatch::Host HostAnswer(const QDBusMessage& reply) {
    using Host = StatusNotifierWatch::Host;
    if (reply.type() == QDBusMessage::ErrorMessage &&
        (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
         reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.Timeout")))
        return Host::Unanswered;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return Host::Absent;
    // Properties.Get wraps its value in a D-Bus variant, which has to be opened before the bool
    // can be read; a value of another kind ends up as false.
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toBool()
               ? Host::Registered
               : Host::Absent;
}

} // namespace

// The order of the fields is the wire format, (iiay); the reading operator below must keep the
// same order.
QDBusArgument& operator<<(QDBusArgument& argument, const SniPixmap& pixmap) {
    argument.beginStructure();
    argument << pixmap.width << pixmap.height << pixmap.bytes;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniPixmap& pixmap) {
    argument.beginStructure();
    argument >> pixmap.width >> pixmap.height >> pixmap.bytes;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const SniToolTip& tip) {
    argument.beginStructure();
    argument << tip.iconName << tip.pixmaps << tip.title << tip.description;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, SniToolTip& tip) {
    argument.beginStructure();
    argument >> tip.iconName >> tip.pixmaps >> tip.title >> tip.description;
    argument.endStructure();
    return argument;
}

SniPixmaps SniPixmapsOf(const QIcon& icon) {
    SniPixmaps pixmaps;
    if (icon.isNull())
        return pixmaps;
    for (const int size : kIconSizes) {
        QImage image = icon.pixmap(QSize(size, size), 1.0).toImage();
        if (image.isNull())
            continue;
        // An icon may yield a smaller or oblong picture. One of 32x16 asked for at 48 becomes
        // 48x24, which is why the sizes below come from the image and not from `size`.
        if (image.size() != QSize(size, size))
            image = image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        image = image.convertToFormat(QImage::Format_ARGB32);
        SniPixmap pixmap{image.width(), image.height(), {}};
        pixmap.bytes.resize(qsizetype(image.width()) * image.height() * 4);
        auto* out = reinterpret_cast<quint32*>(pixmap.bytes.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const quint32*>(image.constScanLine(y));
            // Swaps bytes only on little-endian machines: the pixel 0x80FF0000 goes out as 80 FF
            // 00 00, alpha first.
            for (int x = 0; x < image.width(); ++x)
                *out++ = qToBigEndian(line[x]);
        }
        pixmaps << pixmap;
    }
    return pixmaps;
}

// The unnamed connection is not connected, so Register() does nothing until Export() has succeeded
// in connecting.
StatusNotifierItem::StatusNotifierItem(Activated activated)
    : activated_(std::move(activated)), bus_(QString()) {
    RegisterSniTypes();
}

StatusNotifierItem::~StatusNotifierItem() {
    // Set by Export() even when connecting or a later step fails, so a half-exported item is
    // cleaned up here too.
    if (connectionName_.isEmpty())
        return;
    bus_.unregisterObject(QString::fromLatin1(kMenuPath));
    bus_.unregisterObject(QString::fromLatin1(kItemPath));
    // Dropping the connection gives the name up: the watcher and its hosts
    // see the item go.
    QDBusConnection::disconnectFromBus(connectionName_);
}

bool StatusNotifierItem::Export() {
    static std::atomic<int> items{0};
    // Never reused within the process. connectToBus() would hand back the existing connection for
    // a name already in use, and two items cannot both export kItemPath on one connection. In
    // process 4242 the first item is org.kde.StatusNotifierItem-4242-1.
    const int number = ++items;
    connectionName_ = QStringLiteral("parlo-status-notifier-%1").arg(number);
    bus_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_);
    if (!bus_.isConnected())
        return false;
    service_ = QStringLiteral("org.kde.StatusNotifierItem-%1-%2")
                   .arg(QCoreApplication::applicationPid())
                   .arg(number);
    // Stops at the first step that fails and leaves the earlier ones in place for the destructor.
    return bus_.registerService(service_) &&
           bus_.registerObject(QString::fromLatin1(kItemPath), this,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                   QDBusConnection::ExportAllProperties) &&
           menu_.Export(bus_, QString::fromLatin1(kMenuPath));
}

void StatusNotifierItem::Register() {
    if (!bus_.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kWatcherService), QString::fromLatin1(kWatcherPath),
        QString::fromLatin1(kWatcherInterface), QStringLiteral("RegisterStatusNotifierItem"));
    call << service_;
    // The answer is not needed: the item is there either way.
    bus_.send(call);
}

QString StatusNotifierItem::Id() const {
    const QString desktopName = QGuiApplication::desktopFileName();
    return desktopName.isEmpty() ? QStringLiteral("parlo") : desktopName;
}

// The text travels as the title; the description stays empty.
SniToolTip StatusNotifierItem::ToolTip() const {
    return {icon_.name(), {}, toolTip_, {}};
}

void StatusNotifierItem::SetIcon(const QIcon& icon) {
    // A null icon has the key 0, so setting one on a fresh item emits nothing.
    if (icon.cacheKey() == icon_.cacheKey())
        return;
    icon_ = icon;
    // Drawn once here, so that a host reading IconPixmap gets stored pictures. This must come
    // before NewIcon, on which hosts read them again.
    pixmaps_ = SniPixmapsOf(icon);
    emit NewIcon();
}

void StatusNotifierItem::SetToolTip(const QString& text) {
    if (text == toolTip_)
        return;
    toolTip_ = text;
    emit NewToolTip();
}

void StatusNotifierItem::Activate(int, int) {
    activated_(QSystemTrayIcon::Trigger);
}

void StatusNotifierItem::SecondaryActivate(int, int) {
    activated_(QSystemTrayIcon::MiddleClick);
}

void StatusNotifierItem::ContextMenu(int, int) {
    activated_(QSystemTrayIcon::Context);
}

void StatusNotifierItem::Scroll(int, const QString&) {}

// Without a session bus nothing is watched, and State() stays at Absent.
StatusNotifierWatch::StatusNotifierWatch() : bus_(QDBusConnection::sessionBus()) {
    if (!bus_.isConnected())
        return;
    serviceWatcher_ = std::make_unique<QDBusServiceWatcher>(
        QString::fromLatin1(kWatcherService), bus_, QDBusServiceWatcher::WatchForOwnerChange);
    connect(serviceWatcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) {
                // Makes any pending question out of date. A departure asks nothing new, so without
                // this a late reply from the old watcher could overwrite Absent.
                ++question_;
                if (newOwner.isEmpty())
                    Answer(Host::Absent, false);
                else
                    Ask(true, kCallTimeoutMs);
            });
    // An empty service name accepts the signal from whichever connection sends it; path and
    // interface narrow it down.
    for (const char* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
        bus_.connect(QString(), QString::fromLatin1(kWatcherPath),
                     QString::fromLatin1(kWatcherInterface), QString::fromLatin1(signal), this,
                     SLOT(HostsChanged()));
}

StatusNotifierWatch::~StatusNotifierWatch() = default;

// The first answer is stored without emitting Changed, as the caller gets it directly. If a signal
// has already led to Ask(), this does not block and returns the last known state, even while that
// question is pending.
StatusNotifierWatch::Host StatusNotifierWatch::State() {
    if (!asked_ && bus_.isConnected()) {
        asked_ = true;
        host_ = HostAnswer(bus_.call(HostRegisteredQuestion(), QDBus::Block, kCallTimeoutMs));
        // A slow watcher may still answer; the program goes on meanwhile.
        if (host_ == Host::Unanswered)
            Ask(false, kPatientTimeoutMs);
    }
    return host_;
}

// Asks again instead of trusting the signal's name: when one host leaves, another may remain.
void StatusNotifierWatch::HostsChanged() {
    Ask(false, kCallTimeoutMs);
}

void StatusNotifierWatch::Ask(bool watcherCameBack, int timeoutMs) {
    asked_ = true;
    // With question 5 pending, a new one becomes 6, and the reply to 5 no longer matches and is
    // dropped.
    const quint64 question = ++question_;
    auto* const pending =
        new QDBusPendingCallWatcher(bus_.asyncCall(HostRegisteredQuestion(), timeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, question, watcherCameBack](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                // A later question or a departure has the last word.
                if (question == question_)
                    Answer(HostAnswer(call->reply()), watcherCameBack);
            });
}

void StatusNotifierWatch::Answer(Host host, bool watcherCameBack) {
    // Registered after Registered is silent when only hosts changed, but is emitted when the
    // watcher's owner changed, since a new watcher does not know the items. A repeated Absent or
    // Unanswered is silent either way.
    if (host == host_ && !(host == Host::Registered && watcherCameBack))
        return;
    host_ = host;
    emit Changed(host);
}

} // namespace parlo
