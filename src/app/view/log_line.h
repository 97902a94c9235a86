#pragma once
// One line of the main window's log: the local date and time as the start time shows
// them (local_time_text.h), one blank, the text.

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace orvelgate {

QString FormatLogLine(const QDateTime& when, const QString& text,
                      const QLocale& locale = QLocale::system());

}  // namespace orvelgate
