#include "app/view/log_line.h"

#include <gtest/gtest.h>

#include <QLocale>

#include "app/core/local_time_text.h"
#include "qt_app_support.h"

namespace orvelgate {
namespace {

TEST(FormatLogLine, DateTimeBlankText) {
  testing::QtApp();
  const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
  const struct {
    QLocale locale;
    const char* line;
  } cases[] = {
      {QLocale::c(), "05.03.2024 14:07:09 Соединение..."},
      {QLocale(QLocale::Russian, QLocale::Russia), "05.03.2024 14:07:09 Соединение..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatLogLine(when, QStringLiteral("Соединение..."), c.locale).toStdString(), c.line);

  // Whatever this computer's forms are: the start time's form, one blank, the text.
  const QString line = FormatLogLine(when, QStringLiteral("Соединение..."));
  EXPECT_EQ(line, LocalTimeText(when.date(), when.time()) + QStringLiteral(" Соединение..."));
  EXPECT_TRUE(line.contains(QStringLiteral("07")) && line.contains(QStringLiteral("09")))
      << line.toStdString();
  EXPECT_FALSE(line.endsWith(QStringLiteral("  Соединение...")));
}

TEST(FormatLogLine, KeepsTheTextAsGiven) {
  testing::QtApp();
  const QDateTime when(QDate(2008, 12, 31), QTime(23, 59, 58));
  for (const QString& text : {QStringLiteral("Соединение установлено."),
                             QStringLiteral("Ошибки по сети - переподсоединение."), QString()}) {
    const QString line = FormatLogLine(when, text);
    EXPECT_TRUE(line.endsWith(u' ' + text)) << line.toStdString();
    EXPECT_EQ(line.size(), FormatLogLine(when, QString()).size() + text.size());
  }
}

}  // namespace
}  // namespace orvelgate
