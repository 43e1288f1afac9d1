// SPDX-License-Identifier: GPL-3.0-or-later
#include "errorbox.h"

#include "base/codepage.h"
#include "base/exception.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>

namespace parlo {

void ShowError(const QByteArray& message, int closeAfterMs) {
    QString shown = fromCp1251(message);
    // A full stop unless the message ends in one or in a character before it.
    if (!message.isEmpty() && static_cast<unsigned char>(message.back()) > '.')
        shown += '.';
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Parlo"), shown, QMessageBox::Ok);
    if (closeAfterMs <= 0) {
        box.exec();
        return;
    }
    // A box of the exit. An exit asked for before the event loop ever ran
    // (a signal while a start-up box was open) makes every later exec()
    // return at once, so this box waits by processing events itself.
    QTimer::singleShot(closeAfterMs, &box, &QMessageBox::accept);
    box.setWindowModality(Qt::ApplicationModal);
    box.show();
    while (box.isVisible())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void ShowNotice(QWidget* parent, const QByteArray& message) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Parlo"), fromCp1251(message),
                                QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

void Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const Exception& e) {
        ShowError(e.Message());
    } catch (const std::exception& e) {
        ShowError(e.what());
    }
}

} // namespace parlo
