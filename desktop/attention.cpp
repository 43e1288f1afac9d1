// SPDX-License-Identifier: GPL-3.0-or-later
#include "attention.h"

#include "desktop/xdg-activation-v1-client-protocol.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QWindow>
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

// A window's or the root's number property; nothing when it is not set.
std::optional<uint32_t> cardinalOf(xcb_connection_t* c, xcb_window_t window, const char* name) {
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return std::nullopt;
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr),
        &std::free);
    if (!reply || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
}

constexpr uint32_t kAllDesktops = 0xFFFFFFFF;

// X11: the request a taskbar sends. A window manager may answer a program's
// own request for a window on another workspace, or with the focus in
// another program, with only the attention mark; this one comes from the
// user's choice of the notification or the icon, so it asks as their
// taskbar would, stamped with the server's time now (a request without a
// time counts as older than the user's last desktop switch). On a
// connection of its own, so that Qt's never sees its events.
bool activateAsTaskbar(QWidget* window) {
    if (!QGuiApplication::platformName().startsWith(QLatin1String("xcb")) ||
        !window->windowHandle())
        return false;
    const auto target = static_cast<xcb_window_t>(window->winId());
    const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(
        xcb_connect(nullptr, nullptr), &xcb_disconnect);
    if (xcb_connection_has_error(connection.get()))
        return false;
    xcb_connection_t* const c = connection.get();
    const xcb_screen_t* const screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto atom = [c](const char* name) {
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(
                c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
    if (active == XCB_ATOM_NONE)
        return false;

    // The server's time: a property change on a window of this connection
    // reports it.
    const xcb_window_t clock = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, clock, screen->root, -1, -1, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_change_property(c, XCB_PROP_MODE_APPEND, clock, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0,
                        nullptr);
    xcb_flush(c);
    xcb_timestamp_t now = XCB_CURRENT_TIME;
    while (xcb_generic_event_t* const event = xcb_wait_for_event(c)) {
        const bool stamped = (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY;
        if (stamped)
            now = reinterpret_cast<xcb_property_notify_event_t*>(event)->time;
        std::free(event);
        if (stamped)
            break;
    }
    xcb_destroy_window(c, clock);

    const auto send = [c, screen](xcb_window_t window, xcb_atom_t type, uint32_t first,
                                  uint32_t second) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = type;
        message.data.data32[0] = first;
        message.data.data32[1] = second;
        xcb_send_event(c, 0, screen->root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
    };
    // The window's workspace first, as a pager switches to it: some window
    // managers only mark a window elsewhere, whoever asks.
    const xcb_atom_t current = atom("_NET_CURRENT_DESKTOP");
    const std::optional<uint32_t> desktop = cardinalOf(c, target, "_NET_WM_DESKTOP");
    if (desktop && *desktop != kAllDesktops &&
        desktop != cardinalOf(c, screen->root, "_NET_CURRENT_DESKTOP"))
        send(screen->root, current, *desktop, now);
    constexpr uint32_t kSourceTaskbar = 2;
    send(target, active, kSourceTaskbar, now);
    xcb_flush(c);
    return true;
}

} // namespace

bool onAnotherWorkspace(const QWidget* window) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* const c = x11 ? x11->connection() : nullptr;
    if (!c || !window->windowHandle())
        return false;
    const xcb_screen_t* const screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::optional<uint32_t> desktop =
        cardinalOf(c, static_cast<xcb_window_t>(window->winId()), "_NET_WM_DESKTOP");
    return desktop && *desktop != kAllDesktops &&
           desktop != cardinalOf(c, screen->root, "_NET_CURRENT_DESKTOP");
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
