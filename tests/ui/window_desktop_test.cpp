// SPDX-License-Identifier: GPL-3.0-or-later
// The main window on a real X server (Xvfb) under a window manager
// (openbox), which puts a frame around it; tests/support/run_with_openbox.sh
// starts them.

#include "base/registry.h"
#include "desktop/trayicon.h"
#include "support/desktopshell.h"
#include "support/settingsfile.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

// A desktop whose notification area is there or not, as the test says.
class Shell : public DesktopShell {
public:
    explicit Shell(bool available) : available_(available) {}
    bool NotificationAreaAvailable() const override { return available_; }

private:
    bool available_;
};

QRect saved() {
    TRegistry registry;
    registry.OpenKey("\\Parlau", false);
    return {registry.ReadInteger("Left"), registry.ReadInteger("Top"),
            registry.ReadInteger("Width"), registry.ReadInteger("Height")};
}

// Shown as a click on the icon shows it, once the window manager has framed it.
void showFramed(TForm1& form) {
    form.TrayIcon1Click(form.TrayIcon1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !form.windowHandle()->frameMargins().isNull(); }, 5000))
        << "framed by the manager";
    QTest::qWait(300); // the manager's last configure
}

} // namespace

TEST(Desktop, PlacementIsTheFramesAndDoesNotDriftAcrossRestarts) {
    const SettingsFolder config;
    const QRect first(290, 169, 474, 270);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        TRegistry::ResetStore();
        auto form = std::make_unique<TForm1>(std::make_shared<Shell>(true));
        showFramed(*form);
        EXPECT_EQ(form->windowHandle()->frameGeometry(), first);
        EXPECT_EQ(form->Placement(), first);
        form->N3Click(nullptr);
        form.reset();
        EXPECT_EQ(saved(), first);
    }
}

TEST(Desktop, WithoutANotificationAreaCloseAndMinimiseLeaveTheWindowOnTheTaskbar) {
    const SettingsFolder config;
    auto form = std::make_unique<TForm1>(std::make_shared<Shell>(false));
    ASSERT_TRUE(form->TrayIcon1->ApplicationShowMainForm());
    showFramed(*form);
    form->close();
    QTest::qWait(300);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized()) << "iconified by the manager, on the taskbar";
    form->TrayIcon1Click(form->TrayIcon1);
    QTest::qWait(300);
    EXPECT_FALSE(form->isMinimized());
    form->showMinimized();
    QTest::qWait(300);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->isMinimized());
    form->N3Click(nullptr);
}
