// The security scan's report: findings, their order, counts and verdict.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"

namespace sitewarden::malscan {

// "critical", "warning" or "info"; any other text counts as "info".
using Severity = std::string;

// 0 for "critical", 1 for "warning", 2 for anything else.
int severityRank(std::string_view severity);

struct Finding {
    std::string Severity;  // a Severity text
    std::string Kind;
    std::string Path;
    std::string Title;
    std::string Detail;
    std::string Evidence;
    std::string Modified;
    std::int64_t Size = 0;
};

struct Report {
    std::string Site;
    Time StartedAt;
    std::string Duration;
    std::vector<Finding> Findings;
    int Critical = 0;
    int Warnings = 0;
    int Infos = 0;
    int FilesRead = 0;
    int PHPFiles = 0;
    bool CoreVerified = false;
    bool PluginsVerified = false;
    bool DatabaseChecked = false;
    std::string Baseline;
    std::vector<std::string> Skipped;
    std::string Verdict;
};

Json toJson(const Finding& f);
Json toJson(const Report& r);

// Keeps the first finding of each kind and path; a later, strictly more
// severe one replaces it in place. Findings without a path all stay.
std::vector<Finding> deduplicate(std::vector<Finding> findings);
// Stable: severity rank, then kind, then path.
void sortFindings(std::vector<Finding>& findings);
// Fills the three counts and the verdict from the findings.
void summarise(Report& r);

// "1 warning", "3 warnings".
std::string countedNoun(int count, std::string_view noun);
// "0s", "300ms", "4.2s", "1m0s", "2h0m3s".
std::string durationText(std::chrono::nanoseconds d);
// "14 Dec 2026 09:52" in local time.
std::string backupLabel(const Time& t);

}  // namespace sitewarden::malscan
