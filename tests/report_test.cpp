/*
 * The reporting call below the log module: its default sink writes to
 * standard error exactly what qzlog_send() writes there while no log is
 * open (so that a module reporting through it says the same before the
 * log module starts as after), and an installed sink gets every report.
 */
#include "lib/report.h"

#include <stdio.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/qzlog.h"
#include "tests/testutil.h"

using testutil::StderrCapture;

namespace {

TEST(Report, DefaultSinkWritesWhatTheLogModuleWritesBeforeItsLogsOpen)
{
    const int levels[] = {0,           QZLOG_MESSAGE, QZLOG_REMOTEADMIN, QZLOG_DEBUG,
                          QZLOG_ERROR, 5,             -1};
    for (int silent : {0, 1}) {
        for (int level : levels) {
            qzlog_silent_mode = silent;
            StderrCapture reported;
            report_send(level, "m 100%% %d %s\n", 7, "x");
            const std::string by_report = reported.finish();
            StderrCapture logged;
            qzlog_send(level, "m 100%% %d %s\n", 7, "x");
            const std::string by_log = logged.finish();
            qzlog_silent_mode = 0;
            EXPECT_EQ(by_report, by_log) << "level " << level << " silent " << silent;
            const bool shown = !silent && (level == QZLOG_MESSAGE || level == QZLOG_REMOTEADMIN ||
                                           level == QZLOG_ERROR);
            EXPECT_EQ(by_report, shown ? "m 100% 7 x\n" : "") << "level " << level;
        }
    }
}

std::vector<std::pair<int, std::string>> g_received;

void record(int level, const char *format, va_list ap)
{
    char text[256];
    vsnprintf(text, sizeof text, format, ap);
    g_received.emplace_back(level, text);
}

TEST(Report, InstalledSinkGetsEveryReportUntilTheDefaultIsBack)
{
    g_received.clear();
    report_set_sink(record);
    StderrCapture cap;
    report_send(QZLOG_DEBUG, "debug %d\n", 1);
    qzlog_silent_mode = 1; /* the sink decides, not the default's policy */
    report_send(QZLOG_ERROR, "error %s\n", "two");
    qzlog_silent_mode = 0;
    EXPECT_FALSE(alloc_ok_or_log([] { throw std::bad_alloc(); }, "no room for %s\n", "three"));
    report_set_sink(nullptr);
    report_send(QZLOG_MESSAGE, "back %d\n", 4);
    EXPECT_EQ(cap.finish(), "back 4\n");
    const std::vector<std::pair<int, std::string>> expected = {
        {QZLOG_DEBUG, "debug 1\n"},
        {QZLOG_ERROR, "error two\n"},
        {QZLOG_ERROR, "no room for three\n"},
    };
    EXPECT_EQ(g_received, expected);
}

}  // namespace
