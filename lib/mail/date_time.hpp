#pragma once

#include <ctime>
#include <string>

namespace mail {

// An RFC 5322 date-time (3.3) for a Date field: "Mon, 04 Jan 2027 13:05:09 +0100". `local`
// is the broken-down local time and `utcOffsetSeconds` its zone's distance east of UTC;
// the zone is written in whole minutes. Day and month names are the RFC's English ones
// whatever the locale.
std::string DateTimeText(const std::tm& local, long utcOffsetSeconds);

}  // namespace mail
