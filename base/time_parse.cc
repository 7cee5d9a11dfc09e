// Free-form date parser behind Time::FromString.
//
// Accepted pieces, in any order and separated by blanks or commas:
//   dates      2021-03-04, 2021/03/04, 2021.03.04 (year first when it has
//              four digits), 03/04/2021 (month first), 04.03.2021 (day
//              first), 04-Mar-2021; a month name with a day and a year
//              ("Mar 4 2021", "4 March 2021"); two-digit years mean
//              1970..2069;
//   times      05:06, 05:06:07, 05:06:07.089 (fraction to microseconds),
//              optionally followed by AM or PM; "T" may join date and time;
//   zones      Z, UT, UTC, GMT, the US zone names (EST, EDT, CST, CDT, MST,
//              MDT, PST, PDT), numeric offsets after the time (+hh:mm,
//              +hhmm, +hh), also after GMT/UTC ("GMT+01:00");
//   weekdays   ignored; text in parentheses is ignored.
// A date (year, month and day) is required; a missing time is midnight.
// Without a zone the fields are local time.

#include <time.h>

#include <cctype>
#include <cstring>

#include "base/time.h"

namespace base {

namespace {

struct DateFields {
  int year = -1, month = -1, day = -1;
  int hour = -1, minute = 0, second = 0, microsecond = 0;
  int meridiem = 0;  // 0 none, 1 AM, 2 PM
  bool has_zone = false;
  bool zone_takes_offset = false;  // GMT/UTC may be followed by an offset
  int zone_minutes = 0;            // east of UTC
};

const char* const kMonths[] = {"january",   "february", "march",    "april",
                               "may",       "june",     "july",     "august",
                               "september", "october",  "november", "december"};
const char* const kWeekdays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                 "thursday", "friday", "saturday"};

// Index of `word` in `names` when it is the name or an abbreviation of at
// least three letters, else -1.
int MatchName(const std::string& word, const char* const* names, int count) {
  if (word.size() < 3) return -1;
  for (int i = 0; i < count; ++i) {
    if (strncmp(names[i], word.c_str(), word.size()) == 0 &&
        strlen(names[i]) >= word.size()) {
      return i;
    }
  }
  return -1;
}

// Offset in minutes of a zone name, or false when it is not one.
bool ZoneOffset(const std::string& word, int* minutes, bool* takes_offset) {
  static const struct {
    const char* name;
    int hours;
  } kZones[] = {{"z", 0},    {"ut", 0},   {"utc", 0},  {"gmt", 0},
                {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (const auto& z : kZones) {
    if (word == z.name) {
      *minutes = z.hours * 60;
      *takes_offset = z.hours == 0 && word != "z";
      return true;
    }
  }
  return false;
}

class DateParser {
 public:
  explicit DateParser(const char* text) : p_(text) {}

  bool Parse(DateFields* f) {
    f_ = f;
    while (*p_ != '\0') {
      const unsigned char c = static_cast<unsigned char>(*p_);
      bool ok = true;
      if (isspace(c) || c == ',') {
        ++p_;
      } else if (isalpha(c)) {
        ok = ParseWord();
      } else if (isdigit(c)) {
        ok = ParseNumberGroup();
      } else if (c == '+' || c == '-') {
        ok = ParseSignOrSeparator();
      } else if (c == '(') {
        ok = SkipComment();
      } else {
        ok = false;
      }
      if (!ok) return false;
    }
    return true;
  }

 private:
  // Reads a run of digits; `digits` receives how many there were.
  bool ReadNumber(int* value, int* digits) {
    *value = 0;
    *digits = 0;
    while (isdigit(static_cast<unsigned char>(*p_))) {
      if (*digits >= 9) return false;  // no field needs more
      *value = *value * 10 + (*p_ - '0');
      ++*digits;
      ++p_;
    }
    return *digits > 0;
  }

  bool ParseWord() {
    std::string word;
    while (isalpha(static_cast<unsigned char>(*p_))) {
      word += static_cast<char>(tolower(static_cast<unsigned char>(*p_)));
      ++p_;
    }
    if (*p_ == '.') ++p_;  // "Mar." / "a.m"
    if (word == "t" && isdigit(static_cast<unsigned char>(*p_))) return true;
    if (word == "am" || word == "pm") {
      if (f_->meridiem != 0 || f_->hour < 0) return false;
      f_->meridiem = word == "am" ? 1 : 2;
      return true;
    }
    const int month = MatchName(word, kMonths, 12);
    if (month >= 0) {
      if (f_->month >= 0) return false;
      f_->month = month + 1;
      return true;
    }
    if (MatchName(word, kWeekdays, 7) >= 0) return true;
    int minutes = 0;
    bool takes_offset = false;
    if (!f_->has_zone && ZoneOffset(word, &minutes, &takes_offset)) {
      f_->has_zone = true;
      f_->zone_minutes = minutes;
      f_->zone_takes_offset = takes_offset;
      return true;
    }
    return false;
  }

  bool ParseNumberGroup() {
    int n1, d1;
    if (!ReadNumber(&n1, &d1)) return false;
    const char sep = *p_;
    if (sep == ':') return ParseTime(n1);
    if ((sep == '-' || sep == '/' || sep == '.') &&
        isdigit(static_cast<unsigned char>(p_[1]))) {
      return ParseNumericDate(n1, d1, sep);
    }
    if (sep == '-' && isalpha(static_cast<unsigned char>(p_[1]))) {
      ++p_;  // "04-Mar-2021": the day, then the month word
      return SetDay(n1);
    }
    return PlaceLoneNumber(n1, d1);
  }

  // hh:mm[:ss[.fraction]]
  bool ParseTime(int hour) {
    if (f_->hour >= 0) return false;
    int digits;
    ++p_;
    if (!ReadNumber(&f_->minute, &digits) || digits > 2) return false;
    if (*p_ == ':') {
      ++p_;
      if (!ReadNumber(&f_->second, &digits) || digits > 2) return false;
      if (*p_ == '.' && isdigit(static_cast<unsigned char>(p_[1]))) {
        ++p_;
        int scale = 100000;
        for (; isdigit(static_cast<unsigned char>(*p_)); ++p_) {
          f_->microsecond += (*p_ - '0') * scale;
          scale /= 10;
        }
      }
    }
    f_->hour = hour;
    return true;
  }

  // a-b-c, a/b/c or a.b.c
  bool ParseNumericDate(int n1, int d1, char sep) {
    int n2, d2, n3, d3;
    ++p_;
    if (!ReadNumber(&n2, &d2) || *p_ != sep) return false;
    ++p_;
    if (!ReadNumber(&n3, &d3)) return false;
    if (f_->year >= 0 || f_->month >= 0 || f_->day >= 0) return false;
    if (d1 >= 3) {  // year first
      f_->year = n1, f_->month = n2, f_->day = n3;
    } else if (sep == '.') {  // day first
      f_->day = n1, f_->month = n2, f_->year = ExpandYear(n3, d3);
    } else {  // month first
      f_->month = n1, f_->day = n2, f_->year = ExpandYear(n3, d3);
    }
    return true;
  }

  bool SetDay(int n) {
    if (f_->day >= 0) return false;
    f_->day = n;
    return true;
  }

  // A number on its own: a year when it has three or more digits or
  // cannot be a day, else the day, else a two-digit year.
  bool PlaceLoneNumber(int n, int digits) {
    if (digits >= 3 || n > 31) {
      if (f_->year >= 0) return false;
      f_->year = ExpandYear(n, digits);
      return true;
    }
    if (f_->day < 0) return SetDay(n);
    if (f_->year < 0) {
      f_->year = ExpandYear(n, digits);
      return true;
    }
    return false;
  }

  static int ExpandYear(int n, int digits) {
    if (digits > 2) return n;
    return n < 70 ? 2000 + n : 1900 + n;
  }

  // A zone offset after the time (or after GMT/UTC); elsewhere the sign
  // only separates ("04-Mar-2021").
  bool ParseSignOrSeparator() {
    const bool offset_allowed =
        f_->hour >= 0 && (!f_->has_zone || f_->zone_takes_offset);
    if (!offset_allowed || !isdigit(static_cast<unsigned char>(p_[1]))) {
      ++p_;
      return true;
    }
    const int sign = *p_ == '-' ? -1 : 1;
    ++p_;
    int hours, digits, minutes = 0;
    if (!ReadNumber(&hours, &digits)) return false;
    if (digits == 4) {
      minutes = hours % 100;
      hours /= 100;
    } else if (digits <= 2 && *p_ == ':') {
      ++p_;
      if (!ReadNumber(&minutes, &digits) || digits != 2) return false;
    } else if (digits > 2) {
      return false;
    }
    if (hours > 14 || minutes > 59) return false;
    f_->has_zone = true;
    f_->zone_takes_offset = false;
    f_->zone_minutes = f_->zone_minutes + sign * (hours * 60 + minutes);
    return true;
  }

  bool SkipComment() {
    const char* end = strchr(p_, ')');
    if (end == nullptr) return false;
    p_ = end + 1;
    return true;
  }

  const char* p_;
  DateFields* f_ = nullptr;
};

bool IsLeap(int64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64 DaysFromCivil(int64 y, int m, int d) {
  y -= m <= 2;
  const int64 era = (y >= 0 ? y : y - 399) / 400;
  const int64 yoe = y - era * 400;
  const int64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Checks the fields and applies AM/PM. False when out of range.
bool Normalise(DateFields* f) {
  if (f->year < 0 || f->month < 1 || f->month > 12 || f->day < 1) return false;
  if (f->year < 1601 || f->year > 9999) return false;
  if (f->day > DaysInMonth(f->year, f->month)) return false;
  if (f->hour < 0) f->hour = 0;
  if (f->meridiem != 0) {
    if (f->hour < 1 || f->hour > 12) return false;
    f->hour = f->hour % 12 + (f->meridiem == 2 ? 12 : 0);
  }
  return f->hour <= 23 && f->minute <= 59 && f->second <= 60;
}

}  // namespace

bool ParseDateTime(const char* text, int64* us_since_epoch) {
  DateFields f;
  if (!DateParser(text).Parse(&f) || !Normalise(&f)) return false;
  int64 seconds;
  if (f.has_zone) {
    seconds = DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 +
              f.minute * 60 + f.second - f.zone_minutes * 60;
  } else {
    struct tm fields = {};
    fields.tm_year = f.year - 1900;
    fields.tm_mon = f.month - 1;
    fields.tm_mday = f.day;
    fields.tm_hour = f.hour;
    fields.tm_min = f.minute;
    fields.tm_sec = f.second;
    fields.tm_isdst = -1;
    seconds = mktime(&fields);
    if (seconds == -1 && !(f.year == 1969 || f.year == 1970)) return false;
  }
  *us_since_epoch = seconds * Time::kMicrosecondsPerSecond + f.microsecond;
  return true;
}

}  // namespace base
