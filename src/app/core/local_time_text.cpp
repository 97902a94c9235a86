#include "app/core/local_time_text.h"

namespace orvelgate {
namespace {

// The locale's time format without its time zone: every run of 't' outside quoted
// text goes, and the blanks it leaves at either end ("HH:mm:ss t" -> "HH:mm:ss").
QString WithoutTimeZone(const QString& format) {
  QString kept;
  bool quoted = false;
  for (const QChar c : format) {
    if (c == u'\'') quoted = !quoted;
    if (!quoted && c == u't') continue;
    kept += c;
  }
  return kept.simplified();
}

}  // namespace

QString LocalTimeText(QDate date, QTime time, const QLocale& locale) {
  if (locale.language() == QLocale::C) {
    return date.toString(QStringLiteral("dd.MM.yyyy")) + u' ' + time.toString(QStringLiteral("HH:mm:ss"));
  }
  return locale.toString(date, QLocale::ShortFormat) + u' ' +
         locale.toString(time, WithoutTimeZone(locale.timeFormat(QLocale::LongFormat)));
}

std::string LocalTimeText(DayCount time, const QLocale& locale) {
  const auto t = DecodeDateTime(time);
  if (!t) return {};
  return LocalTimeText(QDate(t->year, t->month, t->day),
                       QTime(t->hour, t->minute, t->second, t->millisecond), locale)
      .toStdString();
}

}  // namespace orvelgate
