// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktopnotifications.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace parlo {
namespace {

// Keeps one notification on the desktop through asynchronous D-Bus calls. Show stores its content
// in waiting_, and Send takes it from there once the server's capabilities are known and no Notify
// call is in flight, so newer content overwrites content not yet sent. The id in the server's
// answer ties the rest together: the next Notify passes it to replace the notification, CloseNow
// passes it to close it, and incoming signals are matched against it.
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kDefaultAction[] = "default";

// The "image-data" hint: raw RGBA rows.
struct ImageData {
    QImage image;
};

// The field order is fixed by the hint's D-Bus signature (iiibiiay): width, height, bytes per row,
// alpha flag, bits per sample, channels, pixels. Converting first makes the constants true for any
// source format; a 48x48 image gives rows of 192 bytes and 9216 bytes in all.
QDBusArgument& operator<<(QDBusArgument& argument, const ImageData& data) {
    const QImage rgba = data.image.convertToFormat(QImage::Format_RGBA8888);
    argument.beginStructure();
    argument << rgba.width() << rgba.height() << static_cast<int>(rgba.bytesPerLine()) << true << 8
             << 4
             << QByteArray(reinterpret_cast<const char*>(rgba.constBits()),
                           static_cast<qsizetype>(rgba.sizeInBytes()));
    argument.endStructure();
    return argument;
}

// qDBusRegisterMetaType needs a reading operator beside the writing one.
const QDBusArgument& operator>>(const QDBusArgument& argument, ImageData&) {
    return argument; // only ever sent
}

QDBusMessage call(const char* method) {
    return QDBusMessage::createMethodCall(QString::fromLatin1(DesktopNotifications::kService),
                                          QString::fromLatin1(DesktopNotifications::kPath),
                                          QString::fromLatin1(kInterface),
                                          QString::fromLatin1(method));
}

} // namespace
} // namespace parlo

Q_DECLARE_METATYPE(parlo::ImageData)

namespace parlo {

DesktopNotifications::DesktopNotifications(QString desktopEntry, QString iconName, QImage image,
                                           QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), desktopEntry_(std::move(desktopEntry)),
      iconName_(std::move(iconName)), image_(std::move(image)) {
    // Has to come before the first Send, or QtDBus could not marshal the image hint.
    qDBusRegisterMetaType<ImageData>();
    const QString path = QString::fromLatin1(kPath);
    const QString interface = QString::fromLatin1(kInterface);
    // From whoever serves the name: the server's own unique name changes
    // when it is restarted.
    bus_.connect({}, path, interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(OnActionInvoked(uint, QString)));
    bus_.connect({}, path, interface, QStringLiteral("ActivationToken"), this,
                 SLOT(OnActivationToken(uint, QString)));
    bus_.connect({}, path, interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(OnClosed(uint, uint)));
}

DesktopNotifications::~DesktopNotifications() {
    CloseNow();
}

void DesktopNotifications::Show(const QString& summary, const QString& body) {
    // A Show after a Close that is still waiting for its answer cancels that Close.
    closeWhenAnswered_ = false;
    waiting_ = Content{summary, body};
    // Tests whether the answer is known, not what it is: a server without markup leaves false
    // here, which counts as known.
    if (!markup_) {
        AskCapabilities();
        return;
    }
    if (!inFlight_)
        Send();
}

void DesktopNotifications::AskCapabilities() {
    if (askingCapabilities_ || !bus_.isConnected())
        return;
    askingCapabilities_ = true;
    auto* watcher =
        new QDBusPendingCallWatcher(bus_.asyncCall(call("GetCapabilities"), kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        askingCapabilities_ = false;
        const QDBusPendingReply<QStringList> reply = *w;
        if (reply.isError()) {
            // No server, or none that answers: nothing to show it on. The
            // next arrival asks again.
            waiting_.reset();
            return;
        }
        markup_ = reply.value().contains(QStringLiteral("body-markup"));
        if (waiting_ && !inFlight_)
            Send();
    });
}

void DesktopNotifications::Send() {
    if (!waiting_)
        return;
    // Emptied before the call, so anything found in waiting_ when the answer comes is newer.
    const Content content = *std::exchange(waiting_, std::nullopt);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), desktopEntry_);
    hints.insert(QStringLiteral("category"), QStringLiteral("im.received"));
    // The hint travels as a D-Bus byte, hence uchar and not int.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
    if (!image_.isNull())
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(ImageData{image_}));
    QDBusMessage message = call("Notify");
    // An id_ of 0 asks for a new notification, any other replaces that one. Actions are pairs of
    // key and label, and the final -1 leaves the expiry to the server.
    message << QStringLiteral("Parlo") << id_ << iconName_ << content.summary
            << (markup_.value_or(false) ? content.body.toHtmlEscaped() : content.body)
            << QStringList{QString::fromLatin1(kDefaultAction), QStringLiteral("Открыть")} << hints
            << -1;
    inFlight_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        inFlight_ = false;
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) {
            // Forgetting the id makes the next Show ask for a new notification.
            id_ = 0;
            waiting_.reset();
            return;
        }
        id_ = reply.value();
        // At most one branch applies: Close empties waiting_, and Show clears the flag.
        if (closeWhenAnswered_) {
            closeWhenAnswered_ = false;
            CloseNow();
        } else if (waiting_) {
            // If B and then C are shown while A is in flight and A's answer is 7, C goes out
            // replacing 7 and B is never sent.
            Send();
        }
    });
}

void DesktopNotifications::Close() {
    waiting_.reset();
    // The id to close is known only from the answer, so the reply handler does the closing.
    if (inFlight_) {
        closeWhenAnswered_ = true;
        return;
    }
    CloseNow();
}

void DesktopNotifications::CloseNow() {
    if (id_ == 0)
        return;
    QDBusMessage message = call("CloseNotification");
    // Zeroed at once, so a second close does nothing and the server's NotificationClosed for it no
    // longer matches.
    message << std::exchange(id_, 0);
    // Nobody waits for the answer, not even while this object goes.
    bus_.send(message);
}

// Stored unchecked; OnActionInvoked compares the id before using the token.
void DesktopNotifications::OnActivationToken(uint id, const QString& token) {
    tokenId_ = id;
    token_ = token;
}

void DesktopNotifications::OnActionInvoked(uint id, const QString& action) {
    // The signals also report other programs' notifications, so the id must be the current one.
    if (id == 0 || id != id_ || action != QLatin1String(kDefaultAction))
        return;
    // A token serves one activation, and one that came for another id is not passed on.
    const QString token = tokenId_ == id ? std::exchange(token_, {}) : QString();
    tokenId_ = 0;
    emit Activated(token);
}

void DesktopNotifications::OnClosed(uint id, uint) {
    // A late signal about an earlier id must not make the current notification be forgotten.
    if (id != 0 && id == id_)
        id_ = 0;
}

} // namespace parlo
