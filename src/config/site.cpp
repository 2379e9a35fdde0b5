/*
 * Converts the site registry between its structs and JSON, and holds the rules a site record must
 * satisfy. Encoding writes optional fields only when they are non-empty or non-zero, while name,
 * root, schedule and last_run are always written. Decoding goes through FieldReader, which keeps
 * the first failure for status(); nested values are decoded by callbacks that pass on their path,
 * so errors name the exact field. Due, ValidateSite and sameRegistration only inspect a record.
 */
#include "config/site.hpp"

#include "core/quote.hpp"

namespace sitewarden::config {

Json toJson(const Schedule& s) {
    Json j = Json::object();
    if (!s.Every.empty()) j["every"] = s.Every;
    if (s.Hour != 0) j["hour"] = s.Hour;
    if (s.Weekday != 0) j["weekday"] = s.Weekday;
    if (!s.Scope.empty()) j["scope"] = s.Scope;
    if (s.Keep != 0) j["keep"] = s.Keep;
    // Written even for a zero time, which scheduleFromJson then parses back.
    j["last_run"] = s.LastRun.rfc3339();
    return j;
}

Json toJson(const Site& s) {
    Json j = Json::object();
    j["name"] = s.Name;
    j["root"] = s.Root;
    if (!s.URL.empty()) j["url"] = s.URL;
    if (!s.Host.empty()) j["host"] = s.Host;
    if (!s.User.empty()) j["user"] = s.User;
    if (s.Port != 0) j["port"] = s.Port;
    if (!s.Identity.empty()) j["identity"] = s.Identity;
    if (!s.Excludes.empty()) j["excludes"] = s.Excludes;
    j["schedule"] = toJson(s.schedule);
    return j;
}

Json toJson(const Config& c) {
    Json sites = Json::object();
    for (const auto& [name, site] : c.Sites) sites[name] = toJson(site);
    Json j = Json::object();
    j["version"] = c.Version;
    j["sites"] = std::move(sites);
    return j;
}

Result<Schedule> scheduleFromJson(const Json& j, const std::string& where) {
    Schedule s;
    std::string lastRun;
    bool hasLastRun = false;
    FieldReader r(j, where);
    // Field errors are not checked per call; r.status() reports the first one.
    r.get("every", s.Every).get("hour", s.Hour).get("weekday", s.Weekday).get("scope", s.Scope).get("keep", s.Keep);
    // Time is stored as an RFC 3339 string, so a non-string gets a decode-style type error naming
    // the full path.
    r.get("last_run", [&](const Json& v) -> Status {
        if (!v.is_string())
            return fail("json: cannot unmarshal " + jsonTypeName(v) + " into field " + quote(where + ".last_run") +
                        " of type time");
        lastRun = v.get<std::string>();
        hasLastRun = true;
        return {};
    });
    TRY(r.status());
    // Parsed only after every other field decoded; with no last_run the zero time stays, meaning
    // never run.
    if (hasLastRun) s.LastRun = TRY(Time::parseRFC3339(lastRun));
    return s;
}

Result<Site> siteFromJson(const Json& j, const std::string& where) {
    Site s;
    FieldReader r(j, where);
    r.get("name", s.Name).get("root", s.Root).get("url", s.URL).get("host", s.Host).get("user", s.User);
    r.get("port", s.Port).get("identity", s.Identity).get("excludes", s.Excludes);
    r.get("schedule", [&](const Json& v) -> Status {
        // The path grows with each level: from configFromJson a schedule error names e.g.
        // "sites.blog.schedule.last_run".
        s.schedule = TRY(scheduleFromJson(v, where + ".schedule"));
        return {};
    });
    TRY(r.status());
    return s;
}

Result<Config> configFromJson(const Json& j) {
    Config c;
    FieldReader r(j, "config");
    r.get("version", c.Version);
    r.get("sites", [&](const Json& v) -> Status {
        if (!v.is_object())
            return fail("json: cannot unmarshal " + jsonTypeName(v) + " into field \"config.sites\" of type map");
        for (auto it = v.begin(); it != v.end(); ++it) {
            // A later duplicate key replaces an earlier one, as it would in a map.
            c.Sites[it.key()] = TRY(siteFromJson(it.value(), "sites." + it.key()));
        }
        return {};
    });
    TRY(r.status());
    return c;
}

bool Schedule::Due(const Time& now) const {
    if (!Enabled()) return false;
    // Due is only reached when enabled, so any value other than "daily" here is "weekly": 168
    // hours.
    auto period = std::chrono::hours(Every == "daily" ? 24 : 168);
    // Daily with LastRun Monday 02:00 and now Tuesday 01:59: 23h59m is under 24h, so not yet due.
    if (!LastRun.isZero() && now - LastRun < period) return false;
    // Once the period has passed, any local hour at or after Hour counts, so Hour 0 makes it due
    // at once.
    return now.local().civil().hour >= Hour;
}

Site NormaliseSite(Site s) {
    s.Host = toLower(trimSpace(s.Host));
    s.User = toLower(trimSpace(s.User));
    return s;
}

bool safeSSHPart(std::string_view text, bool allowColon) {
    // A leading '-' is refused so the value cannot be taken for an option where it is passed as an
    // argument.
    if (text.empty() || text.front() == '-') return false;
    for (char c : text) {
        // Letters are tested by ASCII range, not locale; ValidateSite allows the colon for the
        // host but not for the user.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_' || (allowColon && c == ':');
        if (!ok) return false;
    }
    return true;
}

Status ValidateSite(const Site& s) {
    if (s.Name.empty()) return fail("site name is required");
    for (char c : s.Name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return fail("site name may contain lowercase letters, numbers, '-' and '_' only");
    }
    if (trimSpace(s.Root).empty()) return fail("WordPress root is required");
    // Port 0 passes here as the unset value; only negatives and values above 65535 fail.
    if (s.Port > 65535 || s.Port < 0) return fail("SSH port must be between 1 and 65535");
    // SSH-only settings make no sense for a local site, so they require a host.
    if (s.Host.empty() && (!s.User.empty() || s.Port != 0 || !s.Identity.empty()))
        return fail("--user/--port/--identity require --host");
    if (!s.Host.empty() && !safeSSHPart(s.Host, true)) return fail("SSH host contains unsupported characters");
    if (!s.User.empty() && !safeSSHPart(s.User, false)) return fail("SSH user contains unsupported characters");
    return {};
}

bool sameRegistration(const Site& a, const Site& b) {
    return a.Name == b.Name && a.Root == b.Root && a.URL == b.URL && a.Host == b.Host && a.User == b.User &&
           a.Port == b.Port && a.Identity == b.Identity && a.Excludes == b.Excludes;
}

// Sites is a std::map, so iterating it yields the names already in ascending byte order.
std::vector<std::string> Names(const Config& c) {
    std::vector<std::string> names;
    names.reserve(c.Sites.size());
    for (const auto& kv : c.Sites) names.push_back(kv.first);
    return names;
}

}  // namespace sitewarden::config
