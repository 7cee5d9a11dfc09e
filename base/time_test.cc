/*
 * Checks durations, time points, calendar fields, text forms and clocks against fixed numbers.
 * Expected values are mostly written relative to kT, one instant known in UTC. Tests of local time
 * first create a ScopedTZ, because their results depend on the process-wide TZ variable; its
 * destructor puts the old state back for the next test. FromUnixMicros builds expected values that
 * have a fraction of a second or lie before 1970. The signal test also changes process-wide state,
 * the SIGALRM handler and the interval timer, and undoes it before its final check.
 */
#include "base/time.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// 2021-03-04 05:06:07 UTC in seconds since the epoch.
const int64 kT = 1614834367;
// Offset of the fixed zone used by most tests (UTC+8, no daylight saving).
const int64 kCst = 8 * 3600;

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. tzset makes the C library take up the new zone.
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    // Kept apart from the text because an unset TZ and an empty one mean different things to the C
    // library.
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_old_;
  std::string old_;
};

// Works on the internal value directly, so it keeps microseconds and gives a non-null Time for 0,
// unlike Time::FromTimeT(0).
Time FromUnixMicros(int64 us) {
  return Time::FromInternalValue(us + Time::kTimeTToMicrosecondsOffset);
}

TEST(TimeDeltaTest, Conversions) {
  EXPECT_EQ(2, TimeDelta::FromDays(2).InDays());
  EXPECT_EQ(48, TimeDelta::FromDays(2).InHours());
  EXPECT_EQ(90, TimeDelta::FromMinutes(90).InMinutes());
  EXPECT_EQ(-1, TimeDelta::FromMinutes(-90).InHours());  // truncates
  EXPECT_EQ(3, TimeDelta::FromMilliseconds(3999).InSeconds());
  EXPECT_DOUBLE_EQ(3.999, TimeDelta::FromMilliseconds(3999).InSecondsF());
  EXPECT_EQ(1500, TimeDelta::FromMicroseconds(1500999).InMilliseconds());
  EXPECT_DOUBLE_EQ(1.5, TimeDelta::FromMicroseconds(1500).InMillisecondsF());
  EXPECT_EQ(7000000, TimeDelta::FromSeconds(7).InMicroseconds());
  // Rounding up goes toward positive infinity, not away from zero: 1 us gives 1 ms, but -1 us
  // gives 0. A whole millisecond stays as it is, while 1001 us gives 2.
  EXPECT_EQ(1, TimeDelta::FromMicroseconds(1).InMillisecondsRoundedUp());
  EXPECT_EQ(0, TimeDelta::FromMicroseconds(-1).InMillisecondsRoundedUp());
  EXPECT_EQ(2, TimeDelta::FromMicroseconds(1001).InMillisecondsRoundedUp());
  EXPECT_EQ(1, TimeDelta::FromMicroseconds(1000).InMillisecondsRoundedUp());
}

TEST(TimeDeltaTest, ArithmeticAndTimeSpec) {
  TimeDelta d = TimeDelta::FromSeconds(2) + TimeDelta::FromMilliseconds(500);
  EXPECT_EQ(2500, d.InMilliseconds());
  EXPECT_EQ(5000, (d * 2).InMilliseconds());
  EXPECT_EQ(5000, (2 * d).InMilliseconds());
  EXPECT_EQ(1250, (d / 2).InMilliseconds());
  EXPECT_EQ(-2500, (-d).InMilliseconds());
  EXPECT_TRUE(TimeDelta::FromSeconds(1) < d);
  // 2.5 s splits into 2 whole seconds and 500,000 us, which become 500,000,000 ns.
  timespec ts = d.ToTimeSpec();
  EXPECT_EQ(2, ts.tv_sec);
  EXPECT_EQ(500000000, ts.tv_nsec);
  ts = TimeDelta::FromMicroseconds(999999).ToTimeSpec();
  EXPECT_EQ(0, ts.tv_sec);
  EXPECT_EQ(999999000, ts.tv_nsec);
  ts = TimeDelta::FromSeconds(1).ToTimeSpec();
  EXPECT_EQ(1, ts.tv_sec);
  EXPECT_EQ(0, ts.tv_nsec);
}

TEST(TimeTest, TimeTAndDoubleConversions) {
  // A time_t of 0 maps to the null Time, whereas a double of 0 maps to the real epoch, whose
  // internal value is the offset. Both convert back to 0, so the way back cannot tell them apart.
  EXPECT_TRUE(Time::FromTimeT(0).is_null());
  EXPECT_EQ(0, Time().ToTimeT());
  EXPECT_EQ(0.0, Time().ToDoubleT());
  EXPECT_FALSE(Time::FromDoubleT(0).is_null());
  EXPECT_EQ(0, Time::FromDoubleT(0).ToTimeT());
  EXPECT_EQ(Time::kTimeTToMicrosecondsOffset,
            Time::FromDoubleT(0).ToInternalValue());
  EXPECT_EQ(kT, Time::FromTimeT(kT).ToTimeT());
  EXPECT_EQ(kT * 1000000 + Time::kTimeTToMicrosecondsOffset,
            Time::FromTimeT(kT).ToInternalValue());
  EXPECT_DOUBLE_EQ(1.5, Time::FromDoubleT(1.5).ToDoubleT());
  EXPECT_EQ(-2, Time::FromTimeT(-2).ToTimeT());

  timeval tv = FromUnixMicros(kT * 1000000 + 250).ToTimeVal();
  EXPECT_EQ(kT, tv.tv_sec);
  EXPECT_EQ(250, tv.tv_usec);
  tv = FromUnixMicros(-1500000).ToTimeVal();  // truncation toward zero
  EXPECT_EQ(-1, tv.tv_sec);
  // Both parts carry the sign, so they still add up: -1 s and -500,000 us make -1.5 s.
  EXPECT_EQ(-500000, tv.tv_usec);
}

TEST(TimeTest, UnitConstants) {
  EXPECT_EQ(Time::kMicrosecondsPerDay, 24 * Time::kMicrosecondsPerHour);
  EXPECT_EQ(Time::kMicrosecondsPerWeek, 7 * Time::kMicrosecondsPerDay);
  EXPECT_EQ(Time::kWindowsEpochDeltaMicroseconds,
            Time::kTimeTToMicrosecondsOffset);
  EXPECT_EQ(86400, Time::kSecondsPerDay);
}

TEST(TimeTest, ExplodeInUtc) {
  Time::Exploded fresh;
  EXPECT_EQ(1970, fresh.year);
  EXPECT_EQ(1, fresh.month);
  EXPECT_EQ(1, fresh.day_of_month);
  EXPECT_EQ(0, fresh.day_of_week + fresh.hour + fresh.minute + fresh.second +
                   fresh.millisecond);

  Time::Exploded e;
  FromUnixMicros(kT * 1000000 + 89000).UTCExplode(&e);
  EXPECT_EQ(2021, e.year);
  EXPECT_EQ(3, e.month);
  EXPECT_EQ(4, e.day_of_week);  // Thursday
  EXPECT_EQ(4, e.day_of_month);
  EXPECT_EQ(5, e.hour);
  EXPECT_EQ(6, e.minute);
  EXPECT_EQ(7, e.second);
  EXPECT_EQ(89, e.millisecond);
  // The round trip is exact because 89000 us is a whole number of milliseconds, the finest unit
  // Exploded holds.
  EXPECT_EQ(FromUnixMicros(kT * 1000000 + 89000), Time::FromUTCExploded(e));

  // Before the epoch the fields follow truncation too: -1.5 s becomes second -1, which is
  // 23:59:59, plus a millisecond field of -500. Code that reads the field must expect negative
  // values.
  FromUnixMicros(-1500000).UTCExplode(&e);
  EXPECT_EQ(1969, e.year);
  EXPECT_EQ(12, e.month);
  EXPECT_EQ(31, e.day_of_month);
  EXPECT_EQ(23, e.hour);
  EXPECT_EQ(59, e.minute);
  EXPECT_EQ(59, e.second);
  EXPECT_EQ(-500, e.millisecond);
}

TEST(TimeTest, FromExplodedAroundTheEpoch) {
  Time::Exploded e;
  e.year = 1969;
  e.month = 12;
  e.day_of_month = 31;
  e.hour = 23;
  e.minute = 59;
  e.second = 59;
  // Second -1 plus 250 ms is -750 ms, hence the -750000 us expected below.
  e.millisecond = 250;
  // The conversion yields -1, which is a real second here.
  EXPECT_EQ(FromUnixMicros(-750000), Time::FromUTCExploded(e));
  Time::Exploded epoch;
  EXPECT_EQ(FromUnixMicros(0), Time::FromUTCExploded(epoch));
}

TEST(TimeTest, LocalExplodeFollowsTZ) {
  // POSIX zone strings give the offset to add to local time to reach UTC, so "CST-8" lies eight
  // hours east and 05:06:07 UTC reads 13:06:07.
  ScopedTZ tz("CST-8");
  const Time t = Time::FromTimeT(kT);
  Time::Exploded e;
  t.LocalExplode(&e);
  EXPECT_EQ(13, e.hour);
  EXPECT_EQ(t, Time::FromLocalExploded(e));
  EXPECT_EQ(Time::FromTimeT(1614787200), t.LocalMidnight());  // 00:00 +08
  // 01:00 local on the 4th is still the 3rd in UTC; midnight is local.
  const Time early = Time::FromTimeT(1614790800);  // 2021-03-04 01:00 +08
  EXPECT_EQ(Time::FromTimeT(1614787200), early.LocalMidnight());
}

TEST(TimeTest, LocalTimeHonoursDaylightSaving) {
  // Daylight saving runs from the second Sunday of March to the first Sunday of November. Noon in
  // July is therefore UTC-4, or 16:00 UTC, and noon in January is UTC-5, or 17:00.
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  Time::Exploded e;
  e.year = 2021;
  e.month = 7;
  e.day_of_month = 4;
  e.hour = 12;
  Time summer = Time::FromLocalExploded(e);
  e.month = 1;
  Time winter = Time::FromLocalExploded(e);
  Time::Exploded u;
  summer.UTCExplode(&u);
  EXPECT_EQ(16, u.hour);
  winter.UTCExplode(&u);
  EXPECT_EQ(17, u.hour);
}

TEST(TimeTest, TextForms) {
  ScopedTZ tz("CST-8");
  const Time t = FromUnixMicros(kT * 1000000 + 89000);
  // The old text must be replaced, not appended to; s is reused below for the same reason.
  std::string s = "old";
  t.ToUTCString(&s, "-");
  EXPECT_EQ("2021-03-04 05:06:07", s);
  // An empty separator closes up the date only; the blank and the colons of the time stay.
  t.ToUTCString(&s, "");
  EXPECT_EQ("20210304 05:06:07", s);
  t.ToLocalString(&s, "/", true);
  EXPECT_EQ("2021/03/04 13:06:07.089", s);
  t.ToLocalString(&s, "/", false);
  EXPECT_EQ("2021/03/04 13:06:07", s);
  t.ToLocalDateString(&s, "-");
  EXPECT_EQ("2021-03-04", s);
  t.ToLocalDateString(&s, "");
  // The literal is split before 3 and 4 because a hex escape takes in every hex digit that follows
  // it. The month and day are not padded in this form.
  EXPECT_EQ(
      "2021\xe5\xb9\xb4"
      "3\xe6\x9c\x88"
      "4\xe6\x97\xa5",
      s);
}

TEST(TimeTest, FromTimeStringToTimeStamp) {
  ScopedTZ tz("CST-8");
  // m1 stands between date and time, m2 within the date, m3 before the fraction and m4 within the
  // time. The result counts the fields read: "2021-03" gives 2 and means local midnight on the
  // 1st. The fraction counts as a field but does not change the timestamp, which is in seconds.
  const struct {
    std::string text;
    char m1, m2, m3, m4;
    int fields;
    int64 timestamp;
  } cases[] = {
      {"2021-03-04 05:06:07.089", ' ', '-', '.', ':', 7, kT - kCst},
      {"2021/03/04_05h06h07", '_', '/', '.', 'h', 6, kT - kCst},
      {"2021-03", ' ', '-', '.', ':', 2, 1614528000},
      {"2021-03-04", ' ', '-', '.', ':', 3, 1614787200},
      {"x", ' ', '-', '.', ':', 0, -kCst},
      {"", ' ', '-', '.', ':', -1, -kCst},
  };
  for (const auto& c : cases) {
    // A start value that no case expects shows that ts is written even when nothing could be read:
    // "x" and "" both give local midnight of 1970-01-01, which is -kCst.
    int64 ts = 42;
    EXPECT_EQ(c.fields,
              FromTimeStringToTimeStamp(c.text, ts, c.m1, c.m2, c.m3, c.m4))
        << c.text;
    EXPECT_EQ(c.timestamp, ts) << c.text;
  }
}

TEST(TimeTest, FromStringAcceptsCommonForms) {
  ScopedTZ tz("CST-8");
  // Rows without a zone are local, so they expect kT - kCst. An offset is subtracted: +05:30 takes
  // off 19800 s and -02:00 adds 7200 s. 5:06 PM is 17:06, or 61560 s after local midnight, and
  // 12:06 am is only 360 s after it.
  const struct {
    const char* text;
    int64 unix_seconds;
    int64 micros;
  } cases[] = {
      {"2021-03-04 05:06:07", kT - kCst, 0},
      {"2021/03/04", 1614787200, 0},
      {"2021-03-04T05:06:07Z", kT, 0},
      {"2021-03-04 05:06:07Z", kT, 0},
      {"2021-03-04 05:06:07 +05:30", kT - 19800, 0},
      {"2021-03-04T05:06:07.25-02:00", kT + 7200, 250000},
      {"2021-03-04 05:06:07+0100", kT - 3600, 0},
      {"2021-03-04 05:06:07 GMT+01:00", kT - 3600, 0},
      {"Thu, 04 Mar 2021 05:06:07 GMT", kT, 0},
      {"Thu, 04 Mar 2021 05:06:07 -0800", kT + 28800, 0},
      {"Thu, 04 Mar 21 05:06:07 GMT", kT, 0},
      {"04 Mar 2021 05:06:07 PST", kT + 28800, 0},
      {"Thursday, 04-Mar-2021 05:06:07 UTC", kT, 0},
      {"Thu Mar  4 05:06:07 2021", kT - kCst, 0},
      {"March 4, 2021 5:06 PM", 1614848760, 0},
      {"March 4, 2021 12:06 am", 1614787200 + 360, 0},
      {"03/04/2021 05:06:07 UTC", kT, 0},
      {"04.03.2021 05:06:07 UTC", kT, 0},
      {"Thu, 04 Mar 2021 05:06:07 +0000 (UTC)", kT, 0},
      {"2024-02-29 00:00:00 Z", 1709164800, 0},
  };
  for (const auto& c : cases) {
    Time t;
    // ASSERT ends the test at the first text that fails to parse, since t would then hold nothing
    // worth comparing.
    ASSERT_TRUE(Time::FromString(c.text, &t)) << c.text;
    EXPECT_EQ(FromUnixMicros(c.unix_seconds * 1000000 + c.micros), t)
        << c.text << " gave " << t.ToTimeT();
  }
}

TEST(TimeTest, FromStringRejectsNonsense) {
  // Some entries scan cleanly and fail only in the later range check: "" and "05:06:07" have no
  // date, "Mar 2021" has no day, and 2021-02-29 exceeds the 28 days of that month. Others stop the
  // scan, such as the second date, the semicolon and the offset above 14 hours.
  const char* bad[] = {"",
                       "hello",
                       "05:06:07",
                       "Mar 2021",
                       "2021-13-01",
                       "2021-02-29",
                       "2021-04-31",
                       "2021-03-04 24:00",
                       "2021-03-04 05:60",
                       "2021-03-04 05:06:07 +99:00",
                       "2021-03-04 13:00 PM",
                       "2021-03-04 2021-03-05",
                       "2021-03-04 ; 05:06",
                       "2021-03-04 (unclosed",
                       "2021-03-04 05:06:07 XYZ"};
  // A non-null start value makes any write to the output on failure visible.
  const Time before = Time::FromTimeT(12345);
  for (const char* text : bad) {
    Time t = before;
    EXPECT_FALSE(Time::FromString(text, &t)) << text;
    EXPECT_EQ(before, t) << text;
  }
}

TEST(TimeDeathTest, FromStringNeedsBothPointers) {
  Time t;
  // The pattern is a regular expression, hence the escaped parentheses. __null is what NULL
  // expands to in GCC and Clang, so the text depends on the compiler.
  EXPECT_DEATH(Time::FromString(nullptr, &t),
               "Check failed: \\(time_string != __null\\) && "
               "\\(parsed_time != __null\\). ");
  EXPECT_DEATH(Time::FromString("2021-03-04", nullptr), "Check failed: ");
}

TEST(ClockTest, ClocksAgree) {
  const int64 ms = GetTimeInMs();
  const Time now = Time::Now();
  EXPECT_FALSE(now.is_null());
  // Both read the same wall clock; allow for a slow machine.
  EXPECT_NEAR(static_cast<double>(ms), now.ToDoubleT() * 1000, 60000);
  const TimeTicks a = TimeTicks::Now();
  const TimeTicks b = TimeTicks::HighResNow();
  EXPECT_FALSE(a.is_null());
  // Equality is allowed, as two readings may fall on the same tick.
  EXPECT_LE(a, b);
}

// The handler must exist though it does nothing: an ignored signal would not interrupt the sleep,
// and the default action of SIGALRM ends the process.
void OnAlarm(int) {}

// The sleep lasts at least as asked even when a signal interrupts it.
TEST(ClockTest, MilliSleepResumesAfterSignals) {
  struct sigaction action = {};
  struct sigaction old_action;
  action.sa_handler = OnAlarm;  // no SA_RESTART: nanosleep sees EINTR
  sigaction(SIGALRM, &action, &old_action);
  struct itimerval timer = {};
  timer.it_value.tv_usec = 5000;
  // The interval rearms the timer, so a 60 ms sleep meets about a dozen signals. A sleep that
  // began again from the full time after each one would not end while the timer runs.
  timer.it_interval.tv_usec = 5000;
  setitimer(ITIMER_REAL, &timer, nullptr);

  const TimeTicks start = TimeTicks::Now();
  MilliSleep(60);
  const TimeDelta slept = TimeTicks::Now() - start;

  struct itimerval off = {};
  // The timer stops before the old handler returns; otherwise a late SIGALRM could meet the
  // default action and kill the test.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  EXPECT_GE(slept.InMilliseconds(), 60);
}

}  // namespace
}  // namespace base
