// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <memory>

class QAudioOutput;
class QMediaPlayer;

// Plays one sound at a time in the background; opening the next one stops
// the one before.
class TMediaPlayer : public QObject {
    Q_OBJECT
public:
    explicit TMediaPlayer(QObject* Owner);
    ~TMediaPlayer() override;

    // FileName is Windows-1251 text. The player picks the decoder from the file.
    void Open(const QByteArray& FileName);
    void Play();
    void Close();

    // The file currently open, empty when none.
    const QByteArray& FileName() const { return fileName_; }
    // Plays counted since creation, for tests and diagnostics.
    int PlayCount() const { return playCount_; }

private:
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* output_ = nullptr;
    QByteArray fileName_;
    int playCount_ = 0;
};
