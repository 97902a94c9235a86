#include "app/core/local_time_text.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <cmath>

namespace orvelgate {
namespace {

TEST(LocalTimeText, DateThenTimeInTheRegionalForms) {
  const DayCount t = *EncodeDateTime({.year = 2024, .month = 2, .day = 3, .hour = 14, .minute = 5,
                                       .second = 6});
  const std::string text = LocalTimeText(t);
  // Whatever the region: the date comes first, the time with its seconds after a blank.
  const auto time = text.find("05:06");
  ASSERT_NE(time, std::string::npos) << text;
  EXPECT_NE(text.find("24"), std::string::npos) << text;
  EXPECT_LT(text.find("24"), time) << text;
  EXPECT_NE(text.find(' '), std::string::npos) << text;
}

// The short date and the long time with its seconds, never the time zone; C and POSIX
// (no locale set, as under a service manager) give the numeric form.
TEST(LocalTimeText, ShortDateAndLongTimeOfTheLocaleNumericWithoutOne) {
  const QDate date(2026, 12, 11);
  const QTime time(13, 48, 13);
  const struct {
    QLocale locale;
    const char* text;
  } exact[] = {
      {QLocale::c(), "11.12.2026 13:48:13"},
      {QLocale(QStringLiteral("C")), "11.12.2026 13:48:13"},
      {QLocale(QStringLiteral("POSIX")), "11.12.2026 13:48:13"},
      {QLocale(QLocale::Russian, QLocale::Russia), "11.12.2026 13:48:13"},
  };
  for (const auto& c : exact)
    EXPECT_EQ(LocalTimeText(date, time, c.locale).toStdString(), c.text) << c.locale.name().toStdString();

  // Other regions: their own forms, the date first, the seconds kept, no zone.
  for (const QLocale& locale : {QLocale(QLocale::English, QLocale::UnitedStates),
                                QLocale(QLocale::German, QLocale::Germany),
                                QLocale(QLocale::Japanese, QLocale::Japan)}) {
    const QString text = LocalTimeText(date, QTime(13, 48, 37), locale);
    const QString shortDate = locale.toString(date, QLocale::ShortFormat);
    EXPECT_TRUE(text.startsWith(shortDate + u' ')) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("48")) && text.contains(QStringLiteral("37")))
        << "minutes and seconds: " << text.toStdString();
    for (const char* zone : {"UTC", "GMT", "CET", "MSK"})
      EXPECT_FALSE(text.contains(QLatin1String(zone))) << text.toStdString();
    EXPECT_EQ(text, text.simplified()) << "no blank left where the zone was";
  }
}

TEST(LocalTimeText, TheDayCountGoesThroughTheSameForm) {
  const DayCount t = *EncodeDateTime({.year = 2026, .month = 12, .day = 11, .hour = 13, .minute = 48,
                                       .second = 13, .millisecond = 999});
  EXPECT_EQ(LocalTimeText(t, QLocale::c()), "11.12.2026 13:48:13");  // seconds cut, not rounded
  EXPECT_EQ(LocalTimeText(t, QLocale(QLocale::Russian, QLocale::Russia)), "11.12.2026 13:48:13");
}

TEST(LocalTimeText, NoTextForAValueThatIsNoDate) {
  EXPECT_EQ(LocalTimeText(std::nan("")), "");
  EXPECT_EQ(LocalTimeText(1e9), "");
}

}  // namespace
}  // namespace orvelgate
