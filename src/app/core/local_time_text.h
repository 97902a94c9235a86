#pragma once
// Date and time as the window shows them (the start time, the log lines): the short
// date form and the long time form of the locale the computer is set to, one blank
// between them. The long time keeps its seconds and leaves out the time zone, which
// the window has no room for. Without a locale (C, POSIX) the numeric form
// "11.12.2026 13:48:13" is used, not the C locale's "11 Dec 2026 13:48:13 UTC".

#include <QDate>
#include <QLocale>
#include <QString>
#include <QTime>

#include <string>

#include "common/day_count.h"

namespace orvelgate {

QString LocalTimeText(QDate date, QTime time, const QLocale& locale = QLocale::system());

// The text for a local time; the empty text for a value that is not a date and time.
std::string LocalTimeText(DayCount time, const QLocale& locale = QLocale::system());

}  // namespace orvelgate
