// Wall-clock instants (base::Time), durations (base::TimeDelta) and
// monotonic ticks (base::TimeTicks), with conversions to and from calendar
// fields (base::Time::Exploded) and text; plus a millisecond clock and a
// sleep.
//
// Time counts microseconds since 1601-01-01 00:00:00 UTC; 0 is the null
// time. TimeDelta counts microseconds and may be negative. TimeTicks counts
// microseconds of the monotonic clock; 0 is null. Integer divisions in the
// conversions truncate toward zero.
// Thread-safety: value types; the clocks may be read from any thread. The
// local-time conversions read the process's TZ setting.
#ifndef BASE_TIME_H_
#define BASE_TIME_H_

#include <sys/time.h>
#include <time.h>

#include <string>

#include "base/basictypes.h"

namespace base {

class Time;
class TimeTicks;

class TimeDelta {
 public:
  TimeDelta() : delta_(0) {}

  static TimeDelta FromDays(int64 days);
  static TimeDelta FromHours(int64 hours);
  static TimeDelta FromMinutes(int64 minutes);
  static TimeDelta FromSeconds(int64 secs);
  static TimeDelta FromMilliseconds(int64 ms);
  static TimeDelta FromMicroseconds(int64 us) { return TimeDelta(us); }
  static TimeDelta FromInternalValue(int64 delta) { return TimeDelta(delta); }

  int64 ToInternalValue() const { return delta_; }
  // The duration as a timespec (seconds and nanoseconds).
  timespec ToTimeSpec() const;

  // The duration in whole units, truncated toward zero.
  int InDays() const;
  int InHours() const;
  int InMinutes() const;
  double InSecondsF() const;
  int64 InSeconds() const;
  double InMillisecondsF() const;
  int64 InMilliseconds() const;
  // (microseconds + 999) / 1000.
  int64 InMillisecondsRoundedUp() const;
  int64 InMicroseconds() const { return delta_; }

  TimeDelta operator+(TimeDelta o) const {
    return TimeDelta(delta_ + o.delta_);
  }
  TimeDelta operator-(TimeDelta o) const {
    return TimeDelta(delta_ - o.delta_);
  }
  TimeDelta operator-() const { return TimeDelta(-delta_); }
  TimeDelta& operator+=(TimeDelta o) {
    delta_ += o.delta_;
    return *this;
  }
  TimeDelta& operator-=(TimeDelta o) {
    delta_ -= o.delta_;
    return *this;
  }
  TimeDelta operator*(int64 a) const { return TimeDelta(delta_ * a); }
  TimeDelta operator/(int64 a) const { return TimeDelta(delta_ / a); }
  TimeDelta& operator*=(int64 a) {
    delta_ *= a;
    return *this;
  }
  TimeDelta& operator/=(int64 a) {
    delta_ /= a;
    return *this;
  }
  int64 operator/(TimeDelta a) const { return delta_ / a.delta_; }

  bool operator==(TimeDelta o) const { return delta_ == o.delta_; }
  bool operator!=(TimeDelta o) const { return delta_ != o.delta_; }
  bool operator<(TimeDelta o) const { return delta_ < o.delta_; }
  bool operator<=(TimeDelta o) const { return delta_ <= o.delta_; }
  bool operator>(TimeDelta o) const { return delta_ > o.delta_; }
  bool operator>=(TimeDelta o) const { return delta_ >= o.delta_; }

 private:
  friend class Time;
  friend class TimeTicks;
  explicit TimeDelta(int64 delta_us) : delta_(delta_us) {}

  int64 delta_;
};

inline TimeDelta operator*(int64 a, TimeDelta td) { return td * a; }

class Time {
 public:
  static constexpr int64 kMillisecondsPerSecond = 1000;
  static constexpr int64 kMicrosecondsPerMillisecond = 1000;
  static constexpr int64 kMicrosecondsPerSecond = 1000000;
  static constexpr int64 kMicrosecondsPerMinute = 60000000;
  static constexpr int64 kMicrosecondsPerHour = 3600000000LL;
  static constexpr int64 kMicrosecondsPerDay = 86400000000LL;
  static constexpr int64 kMicrosecondsPerWeek = 604800000000LL;
  static constexpr int64 kNanosecondsPerMicrosecond = 1000;
  static constexpr int64 kNanosecondsPerSecond = 1000000000;
  static constexpr int64 kSecondsPerDay = 86400;
  // Microseconds from 1601-01-01 to 1970-01-01 (the Unix epoch).
  static constexpr int64 kTimeTToMicrosecondsOffset = 11644473600000000LL;
  static constexpr int64 kWindowsEpochDeltaMicroseconds = 11644473600000000LL;

  // Calendar fields. A new Exploded is 1970-01-01 00:00:00.000, Sunday.
  struct Exploded {
    int year = 1970;       // four digits
    int month = 1;         // 1 = January
    int day_of_week = 0;   // 0 = Sunday
    int day_of_month = 1;  // 1-based
    int hour = 0;          // 0..23
    int minute = 0;        // 0..59
    int second = 0;        // 0..59 (60 for a leap second)
    int millisecond = 0;   // 0..999 (negative before the epoch)
  };

  Time() : us_(0) {}
  bool is_null() const { return us_ == 0; }

  // The current time (gettimeofday); a failing clock ends the process.
  static Time Now();
  static Time NowFromSystemTime() { return Now(); }

  // 0 gives the null time.
  static Time FromTimeT(time_t tt);
  // The null time gives 0.
  time_t ToTimeT() const;
  // 0 gives the Unix epoch (not the null time).
  static Time FromDoubleT(double dt);
  double ToDoubleT() const;
  timeval ToTimeVal() const;

  static Time FromInternalValue(int64 us) { return Time(us); }
  int64 ToInternalValue() const { return us_; }

  // Fields in UTC / local time to a Time. Out-of-range results clamp to the
  // 32-bit time_t limits.
  static Time FromUTCExploded(const Exploded& exploded) {
    return FromExploded(false, exploded);
  }
  static Time FromLocalExploded(const Exploded& exploded) {
    return FromExploded(true, exploded);
  }
  void UTCExplode(Exploded* exploded) const { Explode(false, exploded); }
  void LocalExplode(Exploded* exploded) const { Explode(true, exploded); }

  // The start of this time's local day.
  Time LocalMidnight() const;

  // Parses a free-form date and time: ISO-like ("2021-03-04 05:06:07",
  // "2021/03/04", "2021-03-04T05:06:07.5Z", "... +hh:mm") and RFC 822/1123
  // ("Thu, 04 Mar 2021 05:06:07 GMT") forms among others; text without a
  // zone is local time. Both pointers must be non-null. Returns false (and
  // leaves *parsed_time alone) when the text is empty or not understood.
  static bool FromString(const char* time_string, Time* parsed_time);

  // "YYYY<mark>MM<mark>DD hh:mm:ss" in UTC.
  void ToUTCString(std::string* time_str, std::string join_mark) const;
  // "YYYY<mark>MM<mark>DD hh:mm:ss[.mmm]" in local time.
  void ToLocalString(std::string* time_str, std::string join_mark,
                     bool with_millisecond) const;
  // "YYYY<mark>MM<mark>DD" in local time; with an empty mark the UTF-8
  // form "Y年M月D日" without leading zeros.
  void ToLocalDateString(std::string* time_str, std::string join_mark) const;

  Time operator+(TimeDelta d) const { return Time(us_ + d.delta_); }
  Time operator-(TimeDelta d) const { return Time(us_ - d.delta_); }
  TimeDelta operator-(Time o) const { return TimeDelta(us_ - o.us_); }
  Time& operator+=(TimeDelta d) {
    us_ += d.delta_;
    return *this;
  }
  Time& operator-=(TimeDelta d) {
    us_ -= d.delta_;
    return *this;
  }

  bool operator==(Time o) const { return us_ == o.us_; }
  bool operator!=(Time o) const { return us_ != o.us_; }
  bool operator<(Time o) const { return us_ < o.us_; }
  bool operator<=(Time o) const { return us_ <= o.us_; }
  bool operator>(Time o) const { return us_ > o.us_; }
  bool operator>=(Time o) const { return us_ >= o.us_; }

 private:
  explicit Time(int64 us) : us_(us) {}
  static Time FromExploded(bool is_local, const Exploded& exploded);
  void Explode(bool is_local, Exploded* exploded) const;

  int64 us_;
};

inline Time operator+(TimeDelta d, Time t) { return t + d; }

class TimeTicks {
 public:
  TimeTicks() : ticks_(0) {}
  // The monotonic clock; a failing clock ends the process.
  static TimeTicks Now();
  static TimeTicks HighResNow() { return Now(); }

  bool is_null() const { return ticks_ == 0; }
  int64 ToInternalValue() const { return ticks_; }
  static TimeTicks FromInternalValue(int64 ticks) { return TimeTicks(ticks); }

  TimeTicks operator+(TimeDelta d) const {
    return TimeTicks(ticks_ + d.delta_);
  }
  TimeTicks operator-(TimeDelta d) const {
    return TimeTicks(ticks_ - d.delta_);
  }
  TimeDelta operator-(TimeTicks o) const {
    return TimeDelta(ticks_ - o.ticks_);
  }
  TimeTicks& operator+=(TimeDelta d) {
    ticks_ += d.delta_;
    return *this;
  }
  TimeTicks& operator-=(TimeDelta d) {
    ticks_ -= d.delta_;
    return *this;
  }

  bool operator==(TimeTicks o) const { return ticks_ == o.ticks_; }
  bool operator!=(TimeTicks o) const { return ticks_ != o.ticks_; }
  bool operator<(TimeTicks o) const { return ticks_ < o.ticks_; }
  bool operator<=(TimeTicks o) const { return ticks_ <= o.ticks_; }
  bool operator>(TimeTicks o) const { return ticks_ > o.ticks_; }
  bool operator>=(TimeTicks o) const { return ticks_ >= o.ticks_; }

 private:
  explicit TimeTicks(int64 ticks) : ticks_(ticks) {}
  int64 ticks_;
};

// Milliseconds since the Unix epoch (gettimeofday).
int64 GetTimeInMs();

// Sleeps for `duration_ms` milliseconds, resuming after interruptions.
void MilliSleep(int duration_ms);

// Scans `time_str` as year mark2 month mark2 day mark1 hour mark4 minute
// mark4 second mark3 millisecond (sscanf "%d" fields; a blank mark matches
// any white space). Fields not found keep 1970-01-01 00:00:00.000. Stores
// the local-time instant's whole seconds since the epoch in `timestamp`
// and returns the number of fields scanned (-1 when the input ends before
// the first).
int FromTimeStringToTimeStamp(const std::string& time_str, int64& timestamp,
                              const char& mark1, const char& mark2,
                              const char& mark3, const char& mark4);

// Parses free-form date text into microseconds since the Unix epoch; text
// without a zone is local time. Used by Time::FromString.
bool ParseDateTime(const char* text, int64* us_since_epoch);

}  // namespace base

#endif  // BASE_TIME_H_
