// A registered site, its schedule, and the rules a record must satisfy.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace sitewarden::config {

struct Schedule {
    std::string Every;    // "daily", "weekly", or anything else for none
    int Hour = 0;         // local hour from which a due backup may run
    int Weekday = 0;      // kept and returned; the due rule ignores it
    std::string Scope;    // empty means "full"
    int Keep = 0;         // sets to keep after a scheduled backup; <= 0 keeps all
    Time LastRun;         // last successful scheduled backup; zero means never

    bool Enabled() const { return Every == "daily" || Every == "weekly"; }
    // Due once a full period has passed since the last run, from `Hour` on
    // (local time). The weekday plays no part.
    bool Due(const Time& now) const;
};

struct Site {
    std::string Name;
    std::string Root;
    std::string URL;
    std::string Host;
    std::string User;
    int Port = 0;
    std::string Identity;
    std::vector<std::string> Excludes;
    Schedule schedule;

    bool Remote() const { return !Host.empty(); }
};

struct Config {
    int Version = 1;
    std::map<std::string, Site> Sites;  // ordered by name, byte order
};

Json toJson(const Schedule& s);
Json toJson(const Site& s);
Json toJson(const Config& c);
// `where` names the value in decode errors.
Result<Schedule> scheduleFromJson(const Json& j, const std::string& where = "schedule");
Result<Site> siteFromJson(const Json& j, const std::string& where = "site");
Result<Config> configFromJson(const Json& j);

// Host and user trimmed of surrounding white space and lowered; nothing else changes.
Site NormaliseSite(Site s);
// The first rule the record breaks, or success.
Status ValidateSite(const Site& s);
// Not empty, no leading "-", only ASCII letters, digits, ".", "-", "_" and,
// when allowed, ":".
bool safeSSHPart(std::string_view text, bool allowColon);

// The same registration: name, root, URL, host, user, port, identity and
// excludes are equal (the schedule plays no part).
bool sameRegistration(const Site& a, const Site& b);

// All site names in ascending byte order.
std::vector<std::string> Names(const Config& c);

}  // namespace sitewarden::config
