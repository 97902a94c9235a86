#include "app/view/log_line.h"

#include "app/core/local_time_text.h"

namespace orvelgate {

QString FormatLogLine(const QDateTime& when, const QString& text, const QLocale& locale) {
  return LocalTimeText(when.date(), when.time(), locale) + u' ' + text;
}

}  // namespace orvelgate
