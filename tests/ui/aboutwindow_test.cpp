// SPDX-License-Identifier: GPL-3.0-or-later
#include "formfixture.h"
#include "ui/aboutwindow.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QTest>

using formtest::text;
using formtest::whenModal;

namespace {

// Each test gets its own about window, handed to the main window through Form4 before anything
// opens it. The layout and picture tests inspect form4 directly; the others go through Open, so
// they also cover the menu handler.
class AboutWindowTest : public formtest::MainWindowTest {
protected:
    AboutWindowTest() { form1.Form4 = &form4; }

    // The callback is registered before the click because the handler returns only once the window
    // has closed. For the same reason every callback must end by closing the window, or the test
    // hangs.
    void Open(std::function<void(TForm4&)> whileOpen) {
        whenModal<TForm4>(std::move(whileOpen));
        form1.About1Click(form1.About1);
    }

    TForm4 form4;
};

TEST_F(AboutWindowTest, ShowsNameVersionAndTextInTheirPlaces) {
    formtest::expectToolWindow(form4, "About", {286, 170});
    EXPECT_TRUE(form4.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(form4.Frame->geometry(), QRect(0, 0, 286, 170));
    EXPECT_EQ(form4.Frame->font().pointSize(), 9);

    EXPECT_EQ(form4.TitleLabel->text(), "Parlo");
    EXPECT_EQ(form4.TitleLabel->pos(), QPoint(96, 16));
    EXPECT_GE(form4.TitleLabel->width(), 89);
    EXPECT_EQ(form4.TitleLabel->font().pointSize(), 12);
    EXPECT_TRUE(form4.TitleLabel->font().bold());
    EXPECT_EQ(form4.VersionLabel->text(), "ver. 1.0");
    EXPECT_EQ(form4.VersionLabel->pos(), QPoint(120, 40));
    // Text width depends on the installed fonts, so widths are checked as lower bounds: a label
    // narrower than its size hint would cut its text.
    for (const QLabel* label : {form4.TitleLabel, form4.VersionLabel, form4.TaglineLabel})
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    EXPECT_EQ(form4.TaglineLabel->pos(), QPoint(104, 56));
    EXPECT_FALSE(form4.TaglineLabel->text().isEmpty());
    EXPECT_EQ(form4.Picture->geometry(), QRect(160, 8, 97, 81));
    EXPECT_EQ(form4.Divider->geometry(), QRect(20, 91, 247, 10));
    EXPECT_TRUE(form4.Divider->title().isEmpty());

    ASSERT_EQ(form4.TextLines.size(), 4);
    int top = 104;
    // The tops run 104, 120, 136, 152, so the last line ends at 165, inside the 170-pixel height.
    for (const QLabel* line : form4.TextLines) {
        EXPECT_FALSE(line->text().isEmpty());
        EXPECT_EQ(line->geometry(), QRect(7, top, 272, 13));
        EXPECT_TRUE(line->alignment().testFlag(Qt::AlignHCenter));
        top += 16;
    }
    EXPECT_TRUE(form4.findChildren<QAbstractButton*>().isEmpty());
}

// The part of the box the drawing covers, as fractions of the box.
QRectF drawnPart(QWidget* picture, QSize size) {
    picture->resize(size);
    QImage image(size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the widget's own background, which would otherwise cover the
    // transparent fill and make every pixel count as drawn.
    picture->render(&image, {}, {}, QWidget::DrawChildren);
    QRect drawn;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                drawn |= QRect(x, y, 1, 1);
    // A blank picture leaves the rectangle null, which gives zero width and height and fails the
    // 0.8 checks.
    return {qreal(drawn.left()) / size.width(), qreal(drawn.top()) / size.height(),
            qreal(drawn.width()) / size.width(), qreal(drawn.height()) / size.height()};
}

TEST_F(AboutWindowTest, PictureIsStretchedToItsBox) {
    const QRectF inItsBox = drawnPart(form4.Picture, {97, 81});
    EXPECT_GT(inItsBox.width(), 0.8);
    // A picture that kept its 97:81 shape would be about 72 pixels wide in the 400 by 60 box, 0.18
    // of the width, and fail here.
    EXPECT_GT(inItsBox.height(), 0.8);
    // Wide or tall, the drawing covers the same part of the box.
    for (const QSize size : {QSize(400, 60), QSize(50, 300)}) {
        SCOPED_TRACE(size.width());
        const QRectF part = drawnPart(form4.Picture, size);
        EXPECT_NEAR(part.left(), inItsBox.left(), 0.04);
        EXPECT_NEAR(part.top(), inItsBox.top(), 0.04);
        EXPECT_NEAR(part.width(), inItsBox.width(), 0.04);
        EXPECT_NEAR(part.height(), inItsBox.height(), 0.04);
    }
}

TEST_F(AboutWindowTest, OnlyTheCloseBoxEndsIt) {
    Open([](TForm4& about) {
        about.activateWindow();
        // Escape closes an ordinary QDialog, and Qt reports the main and keypad Enter keys
        // separately, so all three are tried.
        for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
            QTest::keyClick(&about, key);
            EXPECT_TRUE(about.isVisible()) << key;
        }
        about.close();
    });
    EXPECT_FALSE(form4.isVisible());
}

TEST_F(AboutWindowTest, MessagesArriveWhileItIsOpen) {
    Open([this](TForm4& about) {
        formtest::deliverMessage(form1, "hello while reading about");
        about.close();
    });
    EXPECT_TRUE(HistoryText().contains("Ann::hello while reading about"));
}

} // namespace
