// The report command: read, build, write.
#include "report_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host_limits.h"
#include "input_checks.h"
#include "report_file.h"
#include "run_page.h"

namespace kivhost {

int command_report(const std::string &html_file, const std::string &report_file) {
    // Checked before anything is opened for writing, so the page cannot replace the report it is
    // built from.
    if (same_file(html_file, report_file))
        throw InputError("--html names the report itself '" + report_file + "'");
    // The page is complete in memory before the output file is opened, so an unreadable report
    // throws without touching html_file.
    BuiltPage page = run_page(read_input_file(report_file, "report", limits::kReportBytes), report_file);
    ReportFile out(html_file, "HTML page");
    out.write(page.html);
    std::printf("%s: %zu items, %zu charts\n", html_file.c_str(), page.items, page.charts);
    // printf may only fill a buffer, so a full disk or closed pipe can first show up at the flush.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "kivhost: cannot write standard output: %s\n", std::strerror(errno));
        return kExitOutputFailed;
    }
    return 0;
}

}  // namespace kivhost
