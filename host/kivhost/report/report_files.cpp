/*
 * Rewrites a report file from the run at each event, and turns a failed write into a message and a
 * false ok() instead of letting it end the run. A later write that succeeds makes ok() true again.
 */
#include "report/report_files.h"

#include "common/errors.h"

namespace kivhost {

ReportFileOutput::ReportFileOutput(Console &console, const std::string &path, const std::string &what,
                                   Render render)
    : console_(console), file_(path, what), render_(std::move(render)) {
    file_.check();
}

void ReportFileOutput::tell_untold() {
    if (!untold_.empty()) tell_error(console_, untold_);
    untold_.clear();
}

void ReportFileOutput::write(const PlanRun &run, bool tell_now, bool durable) {
    tell_untold();
    try {
        file_.write(render_(run), durable);
        failed_ = false;
    } catch (const OutputError &e) {
        // Failures in a row are told once, at the first; a success resets failed_, so the next
        // failure is told anew.
        if (!failed_) {
            if (tell_now) tell_error(console_, e.what());
            else untold_ = e.what();
        }
        failed_ = true;
    }
}

}  // namespace kivhost
