// SPDX-License-Identifier: GPL-3.0-or-later
#include "attention.h"

#include "desktop/xdg-activation-v1-client-protocol.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QWindow>
#include <cstring>
#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>

namespace parlo {

// The activation protocol bound on Qt's own Wayland connection, with an
// event queue of its own so that Qt's never sees its events.
struct WindowAttention::Wayland {
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    xdg_activation_v1* activation = nullptr;

    ~Wayland() {
        if (activation)
            xdg_activation_v1_destroy(activation);
        if (queue)
            wl_event_queue_destroy(queue);
    }

    static void Global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t) {
        auto* self = static_cast<Wayland*>(data);
        if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0 && !self->activation)
            self->activation = static_cast<xdg_activation_v1*>(
                wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
    }
    static void GlobalRemove(void*, wl_registry*, uint32_t) {}

    bool Bind(wl_display* qtDisplay) {
        display = qtDisplay;
        queue = wl_display_create_queue(display);
        auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
        wl_registry* registry = wl_display_get_registry(wrapped);
        wl_proxy_wrapper_destroy(wrapped);
        static const wl_registry_listener listener{&Global, &GlobalRemove};
        wl_registry_add_listener(registry, &listener, this);
        wl_display_roundtrip_queue(display, queue);
        wl_registry_destroy(registry);
        return activation != nullptr;
    }

    // A token of the program's own; empty when the compositor gave none.
    QString NewToken() {
        struct Answer {
            QString token;
            bool done = false;
        } answer;
        xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(activation);
        static const xdg_activation_token_v1_listener listener{
            [](void* data, xdg_activation_token_v1*, const char* token) {
                auto* a = static_cast<Answer*>(data);
                a->token = QString::fromUtf8(token);
                a->done = true;
            }};
        xdg_activation_token_v1_add_listener(request, &listener, &answer);
        const QByteArray appId = QGuiApplication::desktopFileName().toUtf8();
        if (!appId.isEmpty())
            xdg_activation_token_v1_set_app_id(request, appId.constData());
        xdg_activation_token_v1_commit(request);
        // The compositor answers the commit at once; a dead connection ends it.
        while (!answer.done && wl_display_roundtrip_queue(display, queue) >= 0) {
        }
        xdg_activation_token_v1_destroy(request);
        return answer.token;
    }

    void Activate(const QString& token, wl_surface* surface) {
        xdg_activation_v1_activate(activation, token.toUtf8().constData(), surface);
        wl_display_flush(display);
    }
};

namespace {

bool onWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

wl_surface* surfaceOf(QWidget* window) {
    QPlatformNativeInterface* const native = QGuiApplication::platformNativeInterface();
    if (!native || !window->windowHandle())
        return nullptr;
    return static_cast<wl_surface*>(
        native->nativeResourceForWindow("surface", window->windowHandle()));
}

// sway answers every activation with its urgency mark unless its settings
// say otherwise, even one the user asked for by choosing the notification;
// its command socket focuses the window the user chose. Bounded: a sway
// that does not answer leaves the window as it is.
void askSwayToFocus(const QString& title) {
    const QString socketPath = qEnvironmentVariable("SWAYSOCK");
    if (socketPath.isEmpty())
        return;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(500))
        return;
    // The title as a pattern, in a quoted criterion that cannot be closed early.
    const QString pattern = QRegularExpression::escape(title);
    if (pattern.contains(u'"'))
        return;
    const QByteArray command = QStringLiteral("[pid=%1 title=\"^%2$\"] focus")
                                   .arg(QCoreApplication::applicationPid())
                                   .arg(pattern)
                                   .toUtf8();
    constexpr quint32 kRunCommand = 0;
    const quint32 length = static_cast<quint32>(command.size());
    QByteArray message("i3-ipc");
    message.append(reinterpret_cast<const char*>(&length), sizeof length);
    message.append(reinterpret_cast<const char*>(&kRunCommand), sizeof kRunCommand);
    message.append(command);
    socket.write(message);
    socket.waitForBytesWritten(500);
    socket.waitForReadyRead(500);
}

} // namespace

WindowAttention::WindowAttention(QWidget* window) : window_(window) {}

WindowAttention::~WindowAttention() = default;

WindowAttention::Wayland* WindowAttention::WaylandActivation() {
    if (!waylandTried_ && onWayland()) {
        waylandTried_ = true;
        QPlatformNativeInterface* const native = QGuiApplication::platformNativeInterface();
        auto* display =
            native ? static_cast<wl_display*>(native->nativeResourceForIntegration("wl_display"))
                   : nullptr;
        auto wayland = std::make_unique<Wayland>();
        if (display && wayland->Bind(display))
            wayland_ = std::move(wayland);
    }
    return wayland_.get();
}

void WindowAttention::Activate(const QString& activationToken) {
    if (!window_)
        return;
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    if (Wayland* const wayland = WaylandActivation()) {
        wl_surface* const surface = surfaceOf(window_);
        if (surface && !activationToken.isEmpty())
            wayland->Activate(activationToken, surface);
        askSwayToFocus(window_->windowTitle());
        return;
    }
    window_->activateWindow();
}

void WindowAttention::Demand() {
    if (!window_ || window_->isActiveWindow())
        return;
    if (Wayland* const wayland = WaylandActivation()) {
        wl_surface* const surface = surfaceOf(window_);
        if (const QString token = surface ? wayland->NewToken() : QString(); !token.isEmpty())
            wayland->Activate(token, surface);
        return;
    }
    QApplication::alert(window_, 0);
}

} // namespace parlo
