/*
 * Converts between microsecond counts and other forms of time: C library structs, calendar fields,
 * text and larger units. Time counts from 1601 while the system clock and the C library count from
 * 1970, so conversions between them shift by kTimeTToMicrosecondsOffset; TimeDelta and TimeTicks
 * carry no such offset. Calendar work goes through one pair, Explode and FromExploded: the text
 * formatters start from the first, FromTimeStringToTimeStamp relies on the second, and
 * LocalMidnight uses both. FromString leaves the parsing to ParseDateTime and then moves the
 * result to the 1601 base.
 */
#include "base/time.h"

#include <errno.h>

#include <cstdio>

#include "base/logging.h"
#include "base/string_util.h"

namespace base {

// TimeDelta ------------------------------------------------------------------

TimeDelta TimeDelta::FromDays(int64 days) {
  // The product has to fit in int64, which limits days to roughly 106 million in either direction.
  return TimeDelta(days * Time::kMicrosecondsPerDay);
}
TimeDelta TimeDelta::FromHours(int64 hours) {
  return TimeDelta(hours * Time::kMicrosecondsPerHour);
}
TimeDelta TimeDelta::FromMinutes(int64 minutes) {
  return TimeDelta(minutes * Time::kMicrosecondsPerMinute);
}
TimeDelta TimeDelta::FromSeconds(int64 secs) {
  return TimeDelta(secs * Time::kMicrosecondsPerSecond);
}
TimeDelta TimeDelta::FromMilliseconds(int64 ms) {
  return TimeDelta(ms * Time::kMicrosecondsPerMillisecond);
}

int TimeDelta::InDays() const {
  return static_cast<int>(delta_ / Time::kMicrosecondsPerDay);
}
int TimeDelta::InHours() const {
  return static_cast<int>(delta_ / Time::kMicrosecondsPerHour);
}
int TimeDelta::InMinutes() const {
  return static_cast<int>(delta_ / Time::kMicrosecondsPerMinute);
}
double TimeDelta::InSecondsF() const {
  // The cast comes before the division so that the fraction survives: 1500000 gives 1.5, where
  // InSeconds gives 1.
  return static_cast<double>(delta_) / Time::kMicrosecondsPerSecond;
}
int64 TimeDelta::InSeconds() const {
  return delta_ / Time::kMicrosecondsPerSecond;
}
double TimeDelta::InMillisecondsF() const {
  return static_cast<double>(delta_) / Time::kMicrosecondsPerMillisecond;
}
int64 TimeDelta::InMilliseconds() const {
  return delta_ / Time::kMicrosecondsPerMillisecond;
}
int64 TimeDelta::InMillisecondsRoundedUp() const {
  // Adding 999 first carries any started millisecond up: 1 gives 1, 1000 still gives 1, and 1001
  // gives 2.
  return (delta_ + Time::kMicrosecondsPerMillisecond - 1) /
         Time::kMicrosecondsPerMillisecond;
}

timespec TimeDelta::ToTimeSpec() const {
  int64 microseconds = delta_;
  time_t seconds = 0;
  if (microseconds >= Time::kMicrosecondsPerSecond) {
    seconds = InSeconds();
    // Whole seconds are taken out so that tv_nsec stays below one billion: 2500000 becomes 2 s and
    // 500000000 ns.
    microseconds -= seconds * Time::kMicrosecondsPerSecond;
  }
  timespec result;
  result.tv_sec = seconds;
  result.tv_nsec = static_cast<long>(microseconds *  // NOLINT(runtime/int)
                                     Time::kNanosecondsPerMicrosecond);
  return result;
}

// Time -----------------------------------------------------------------------

Time Time::Now() {
  struct timeval tv;
  struct timezone tz = {0, 0};
  if (gettimeofday(&tv, &tz) != 0) {
    CHECK(0) << "Could not determine time of day";
  }
  return Time(tv.tv_sec * kMicrosecondsPerSecond + tv.tv_usec +
              kTimeTToMicrosecondsOffset);
}

Time Time::FromTimeT(time_t tt) {
  // Zero maps to the null time and ToTimeT maps null back to 0, so an unset time_t survives the
  // round trip. The Unix epoch itself therefore cannot be produced here.
  if (tt == 0) return Time();
  return Time(tt * kMicrosecondsPerSecond + kTimeTToMicrosecondsOffset);
}

time_t Time::ToTimeT() const {
  if (us_ == 0) return 0;
  return (us_ - kTimeTToMicrosecondsOffset) / kMicrosecondsPerSecond;
}

Time Time::FromDoubleT(double dt) {
  // The sum is formed in double, which near 1.2e16 can hold only even integers, so an odd
  // microsecond is rounded away.
  return Time(
      static_cast<int64>(dt * static_cast<double>(kMicrosecondsPerSecond) +
                         kTimeTToMicrosecondsOffset));
}

double Time::ToDoubleT() const {
  if (us_ == 0) return 0.0;
  // The offset is subtracted as an integer, before the cast, so the double holds a smaller number
  // and keeps more precision.
  return static_cast<double>(us_ - kTimeTToMicrosecondsOffset) /
         static_cast<double>(kMicrosecondsPerSecond);
}

timeval Time::ToTimeVal() const {
  // Null gets no special case, unlike in ToTimeT: it comes out as -11644473600 seconds.
  const int64 us = us_ - kTimeTToMicrosecondsOffset;
  timeval result;
  result.tv_sec = us / kMicrosecondsPerSecond;
  result.tv_usec = us % kMicrosecondsPerSecond;
  return result;
}

void Time::Explode(bool is_local, Exploded* exploded) const {
  const int64 ms =
      (us_ - kTimeTToMicrosecondsOffset) / kMicrosecondsPerMillisecond;
  // Both this division and the remainder below truncate toward zero, so they always add up to ms
  // again. For -1500 they give second -1 and millisecond -500, which FromExploded sums back to
  // -1500.
  const time_t seconds = ms / kMillisecondsPerSecond;
  struct tm fields;
  if (is_local) {
    localtime_r(&seconds, &fields);
  } else {
    gmtime_r(&seconds, &fields);
  }
  // struct tm counts years from 1900 and months from 0, so March 2021 arrives as 121 and 2.
  // FromExploded undoes both shifts.
  exploded->year = fields.tm_year + 1900;
  exploded->month = fields.tm_mon + 1;
  exploded->day_of_week = fields.tm_wday;
  exploded->day_of_month = fields.tm_mday;
  exploded->hour = fields.tm_hour;
  exploded->minute = fields.tm_min;
  exploded->second = fields.tm_sec;
  exploded->millisecond = static_cast<int>(ms % kMillisecondsPerSecond);
}

Time Time::FromExploded(bool is_local, const Exploded& exploded) {
  struct tm fields = {};
  fields.tm_sec = exploded.second;
  fields.tm_min = exploded.minute;
  fields.tm_hour = exploded.hour;
  fields.tm_mday = exploded.day_of_month;
  fields.tm_mon = exploded.month - 1;
  fields.tm_year = exploded.year - 1900;
  fields.tm_wday = exploded.day_of_week;
  fields.tm_yday = 0;
  fields.tm_isdst = -1;  // let mktime decide
  fields.tm_gmtoff = 0;
  fields.tm_zone = nullptr;
  // Both calls normalize fields outside their range, so January 32 becomes February 1, and both
  // ignore tm_wday.
  const time_t seconds = is_local ? mktime(&fields) : timegm(&fields);
  int64 ms;
  // A result of -1 means failure but is also the valid second just before the epoch. Years 1969
  // and 1970, where a time zone can place that second, are therefore taken at face value; other
  // years clamp, and the given millisecond is then ignored.
  if (seconds == -1 && exploded.year <= 1968) {
    ms = -2147483648LL * kMillisecondsPerSecond;
  } else if (seconds == -1 && exploded.year >= 1971) {
    ms = 2147483647LL * kMillisecondsPerSecond + 999;
  } else {
    ms = static_cast<int64>(seconds) * kMillisecondsPerSecond +
         exploded.millisecond;
  }
  return Time(ms * kMicrosecondsPerMillisecond + kTimeTToMicrosecondsOffset);
}

Time Time::LocalMidnight() const {
  Exploded exploded;
  LocalExplode(&exploded);
  exploded.hour = 0;
  exploded.minute = 0;
  exploded.second = 0;
  exploded.millisecond = 0;
  // Rebuilding from fields, rather than subtracting the elapsed hours, stays right on days when
  // daylight saving changes, because the UTC offset is worked out again for midnight.
  return FromLocalExploded(exploded);
}

bool Time::FromString(const char* time_string, Time* parsed_time) {
  CHECK((time_string != __null) && (parsed_time != __null));
  if (time_string[0] == '\0') return false;
  int64 us = 0;
  if (!ParseDateTime(time_string, &us)) return false;
  *parsed_time = Time(us + kTimeTToMicrosecondsOffset);
  return true;
}

void Time::ToUTCString(std::string* time_str, std::string join_mark) const {
  Exploded e;
  UTCExplode(&e);
  SStringPrintf(time_str, "%04d%s%02d%s%02d %02d:%02d:%02d", e.year,
                join_mark.c_str(), e.month, join_mark.c_str(), e.day_of_month,
                e.hour, e.minute, e.second);
}

void Time::ToLocalString(std::string* time_str, std::string join_mark,
                         bool with_millisecond) const {
  Exploded e;
  LocalExplode(&e);
  const char* mark = join_mark.c_str();
  if (with_millisecond) {
    SStringPrintf(time_str, "%04d%s%02d%s%02d %02d:%02d:%02d.%03d", e.year,
                  mark, e.month, mark, e.day_of_month, e.hour, e.minute,
                  e.second, e.millisecond);
  } else {
    SStringPrintf(time_str, "%04d%s%02d%s%02d %02d:%02d:%02d", e.year, mark,
                  e.month, mark, e.day_of_month, e.hour, e.minute, e.second);
  }
}

void Time::ToLocalDateString(std::string* time_str,
                             std::string join_mark) const {
  Exploded e;
  LocalExplode(&e);
  if (join_mark.empty()) {
    // The hex escapes spell out the UTF-8 bytes. An escape swallows every hex digit after it, so
    // it matters that a percent sign, a backslash or the closing quote follows each one.
    SStringPrintf(time_str, "%d\xe5\xb9\xb4%d\xe6\x9c\x88%d\xe6\x97\xa5",
                  e.year, e.month, e.day_of_month);
  } else {
    SStringPrintf(time_str, "%04d%s%02d%s%02d", e.year, join_mark.c_str(),
                  e.month, join_mark.c_str(), e.day_of_month);
  }
}

// TimeTicks ------------------------------------------------------------------

TimeTicks TimeTicks::Now() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    CHECK(false) << "clock_gettime(CLOCK_MONOTONIC) failed.";
    return TimeTicks();
  }
  // Nanoseconds are cut to whole microseconds: 5 s and 1999 ns give 5000001.
  return TimeTicks(static_cast<int64>(ts.tv_sec) *
                       Time::kMicrosecondsPerSecond +
                   ts.tv_nsec / Time::kNanosecondsPerMicrosecond);
}

// Free functions -------------------------------------------------------------

int64 GetTimeInMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void MilliSleep(int duration_ms) {
  struct timespec request;
  request.tv_sec = duration_ms / 1000;
  // The remainder keeps tv_nsec under one second: 1500 ms becomes 1 s and 500000000 ns. A negative
  // duration makes nanosleep fail with EINVAL, which ends the loop at once.
  request.tv_nsec = (duration_ms % 1000) * 1000000L;
  struct timespec remaining;
  while (nanosleep(&request, &remaining) == -1 && errno == EINTR) {
    // Continuing with the unslept rest keeps a stream of signals from restarting the full wait.
    request = remaining;
  }
}

int FromTimeStringToTimeStamp(const std::string& time_str, int64& timestamp,
                              const char& mark1, const char& mark2,
                              const char& mark3, const char& mark4) {
  char pattern[64];
  // The doubled percent signs leave a sscanf format behind. With marks ' ', '-', '.' and ':' in
  // parameter order it reads "%d-%d-%d %d:%d:%d.%d".
  snprintf(pattern, sizeof(pattern), "%%d%c%%d%c%%d%c%%d%c%%d%c%%d%c%%d", mark2,
           mark2, mark1, mark4, mark4, mark3);
  Time::Exploded e;
  const int scanned =
      sscanf(time_str.c_str(), pattern, &e.year, &e.month, &e.day_of_month,
             &e.hour, &e.minute, &e.second, &e.millisecond);
  e.day_of_week = 0;
  // The timestamp is stored even after a partial scan, so callers need the returned count to tell:
  // "2021-03-04" returns 3 and stores that day's local midnight.
  timestamp = Time::FromLocalExploded(e).ToTimeVal().tv_sec;
  return scanned;
}

}  // namespace base
