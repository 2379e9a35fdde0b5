// The security scan of one site, run within the request.
#include "dashboard/server.hpp"
#include "malscan/scan.hpp"

namespace sitewarden::dashboard {

void Server::handleMalwareScan(const std::string& name, const Request& req, Response& res) {
    if (req.method != "POST") return methodNotAllowed(res);
    auto site = loadSite(name);
    if (!site) return writeError(res, site.error(), 400);

    Operation op(*this);
    // The event is built before the scan, so its time is when the scan started. The failure path
    // does not set OK.
    history::Event event{.At = Time::now(), .Site = site->Name, .Kind = "scan", .Source = "user"};
    auto report = malscan::scan(runner::Runner{}, op.context(), *site);
    if (!report) {
        event.Message = "Security scan could not run: " + firstLine(report.error().text());
        record(std::move(event));
        return writeError(res, report.error(), 500);
    }
    // For example "Security scan: <verdict> (120 files read, core not verified)". The note appears
    // only when the core was not verified.
    event.Message = "Security scan: " + report->Verdict + " (" + std::to_string(report->FilesRead) + " files read" +
                    (report->CoreVerified ? "" : ", core not verified") + ")";
    // A scan that ran counts as OK only with zero critical findings, whatever the verdict says.
    event.OK = report->Critical == 0;
    record(std::move(event));
    writeJSON(res, malscan::toJson(*report));
}

}  // namespace sitewarden::dashboard
