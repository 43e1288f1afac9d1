// SPDX-License-Identifier: GPL-3.0-or-later
#include "attention.h"

#include "desktop/xdg-activation-v1-client-protocol.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <qpa/qplatformnativeinterface.h>
#include <wayland-client.h>
#include <xcb/xcb.h>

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

// An atom the server already knows; nothing when it does not.
std::optional<xcb_atom_t> atomOf(xcb_connection_t* c, const char* name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    if (!reply || reply->atom == XCB_ATOM_NONE)
        return std::nullopt;
    return reply->atom;
}

// A window's or the root's property of one 32-bit value (a number, a
// window); nothing when it is not set.
std::optional<uint32_t> valueOf(xcb_connection_t* c, xcb_window_t window, const char* name,
                                xcb_atom_t type = XCB_ATOM_CARDINAL) {
    const std::optional<xcb_atom_t> atom = atomOf(c, name);
    if (!atom)
        return std::nullopt;
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, *atom, type, 0, 1), nullptr),
        &std::free);
    if (!reply || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

// X11: Qt's connection, the root and the window, for a window Qt has made
// on X11; nothing elsewhere.
struct X11Window {
    xcb_connection_t* c;
    xcb_window_t root;
    xcb_window_t window;
};
std::optional<X11Window> x11Of(const QWidget* window) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* const c = x11 ? x11->connection() : nullptr;
    if (!c || !window->windowHandle())
        return std::nullopt;
    return X11Window{c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root,
                     static_cast<xcb_window_t>(window->winId())};
}

// X11: the request a taskbar sends. A window manager may answer a program's
// own request for a window on another workspace, or with the focus in
// another program, with only the attention mark; this one comes from the
// user's choice of the notification or the icon, so it asks as their
// taskbar would: the window's workspace first, then the window, stamped
// with the server's time now (a request without a time counts as older
// than the user's last desktop switch).
bool activateAsTaskbar(QWidget* window) {
    const std::optional<X11Window> x11 = x11Of(window);
    QPlatformNativeInterface* const native = QGuiApplication::platformNativeInterface();
    if (!x11 || !native)
        return false;
    xcb_connection_t* const c = x11->c;
    const xcb_window_t root = x11->root;
    const xcb_window_t target = x11->window;
    // Qt's own clock: it asks the server and waits for the answer.
    const auto now = static_cast<uint32_t>(reinterpret_cast<quintptr>(
        native->nativeResourceForScreen("gettimestamp", window->windowHandle()->screen())));
    const auto send = [c, root](xcb_window_t to, const char* type, uint32_t first,
                                uint32_t second) {
        const std::optional<xcb_atom_t> atom = atomOf(c, type);
        if (!atom)
            return;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = to;
        message.type = *atom;
        message.data.data32[0] = first;
        message.data.data32[1] = second;
        xcb_send_event(c, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    };
    const std::optional<uint32_t> desktop = valueOf(c, target, "_NET_WM_DESKTOP");
    if (desktop && *desktop != kAllDesktops && desktop != valueOf(c, root, "_NET_CURRENT_DESKTOP"))
        send(root, "_NET_CURRENT_DESKTOP", *desktop, now);
    constexpr uint32_t kSourceTaskbar = 2;
    send(target, "_NET_ACTIVE_WINDOW", kSourceTaskbar, now);
    xcb_flush(c);
    return true;
}

} // namespace

bool onAnotherWorkspace(const QWidget* window) {
    const std::optional<X11Window> x11 = x11Of(window);
    if (!x11)
        return false;
    const std::optional<uint32_t> desktop = valueOf(x11->c, x11->window, "_NET_WM_DESKTOP");
    return desktop && *desktop != kAllDesktops &&
           desktop != valueOf(x11->c, x11->root, "_NET_CURRENT_DESKTOP");
}

bool shownActive(const QWidget* window) {
    if (!window || !window->isVisible() || !window->isActiveWindow())
        return false;
    const std::optional<X11Window> x11 = x11Of(window);
    if (!x11)
        return true;
    const std::optional<uint32_t> active =
        valueOf(x11->c, x11->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    // No window manager that names it, or none active: Qt's view stands.
    return !active || *active == XCB_WINDOW_NONE || *active == x11->window;
}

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
    // One request only: a program's own one beside it could leave the
    // window manager with only the attention mark.
    if (!activateAsTaskbar(window_))
        window_->activateWindow();
}

void WindowAttention::Demand() {
    if (!window_ || shownActive(window_))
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
