// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediaplayer.h"

#include "codepage.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>

TMediaPlayer::TMediaPlayer(QObject* Owner) : QObject(Owner) {}

TMediaPlayer::~TMediaPlayer() = default;

void TMediaPlayer::Open(const QByteArray& FileName) {
    Close();
    // Created on first use: most copies never play a sound, and the media
    // backend is slow to start.
    if (!player_) {
        player_ = new QMediaPlayer(this);
        output_ = new QAudioOutput(this);
        player_->setAudioOutput(output_);
        // The handler reads fileName_ when an error arrives, so it names the file open at that
        // moment, not the first one.
        connect(player_, &QMediaPlayer::errorOccurred, this,
                [this](QMediaPlayer::Error, const QString& reason) {
                    qWarning("sound: cannot play %s: %s", qPrintable(parlo::fromCp1251(fileName_)),
                             qPrintable(reason));
                });
    }
    // Set before the source, so that an error raised while the source loads is reported with the
    // new name.
    fileName_ = FileName;
    player_->setSource(QUrl::fromLocalFile(parlo::fromCp1251(FileName)));
}

void TMediaPlayer::Play() {
    // Before the first Open there is no player; after Close the player stays but the name is
    // empty. Neither case counts as a play.
    if (!player_ || fileName_.isEmpty())
        return;
    ++playCount_;
    player_->play();
}

void TMediaPlayer::Close() {
    if (player_) {
        player_->stop();
        player_->setSource(QUrl());
    }
    fileName_.clear();
}
