// Helpers shared by the server link's tests: a fresh process per case (the
// link's state is process-wide and some failures are meant to stick), the
// program's text console, and captured console bytes.
#ifndef TESTS_NNTP_TEST_SUPPORT_H
#define TESTS_NNTP_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

namespace nntp_test {

// Limit for one case's child process; a hang ends it with SIGALRM.
constexpr unsigned CHILD_SECONDS = 60;

// Runs body in a forked child whose stdout is the program's text console,
// and fails the test when the child reports a failure or does not exit.
inline void isolated(const std::function<void()> &body)
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Failures the test had before this child are not the child's.
        const ::testing::TestResult *result =
            ::testing::UnitTest::GetInstance()->current_test_info()->result();
        const int before = result->total_part_count();
        alarm(CHILD_SECONDS);
        plat_console_text();
        body();
        std::fflush(stdout);
        bool failed = false;
        for (int i = before; i < result->total_part_count(); i++)
            failed = failed || result->GetTestPartResult(i).failed();
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are shown above";
}

// Runs fn with file descriptor 1 sent to a temporary file and returns the
// bytes that reached it.
inline std::string capture(const std::function<void()> &fn)
{
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    if (!tmp) {
        ADD_FAILURE() << "no temporary file";
        fn();
        return "";
    }
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    std::rewind(tmp);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, tmp)) > 0)
        out.append(chunk, n);
    std::fclose(tmp);
    return out;
}

// The text of line number n (from 1) of a file, or "" when there is none.
inline std::string source_line(const std::string &path, int n)
{
    std::ifstream in(path);
    std::string line;
    for (int i = 1; std::getline(in, line); i++)
        if (i == n)
            return line;
    return "";
}

// Checks that out is one network error report for step that ends with
// tail, and that it names one of the server link's source files (by its
// name, not the build's path) and the line of the call that reported it
// (the line that names the step).
inline void expect_report(const std::string &out, const std::string &step,
                          const std::string &tail)
{
    const std::string head = "Network error " + step + " (";
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    std::string rest = out.substr(head.size());
    const std::size_t at = rest.find(" @ ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string file = rest.substr(0, at);
    ASSERT_EQ(file.substr(0, 4), "nntp") << out;
    ASSERT_EQ(file.find('/'), std::string::npos) << out;
    rest = rest.substr(at + 3);
    const std::size_t digits = rest.find_first_not_of("0123456789");
    ASSERT_TRUE(digits > 0 && digits != std::string::npos) << out;
    ASSERT_EQ(rest.substr(digits, 3), "): ") << out;
    EXPECT_EQ(rest.substr(digits + 3), tail);
    const std::string number = rest.substr(0, digits);
    // NNTP_SOURCE is the link's nntp.cpp; its other sources lie beside it.
    std::string dir = NNTP_SOURCE;
    dir = dir.substr(0, dir.rfind('/') + 1);
    std::string site = source_line(dir + file, std::stoi(number));
    EXPECT_NE(site.find("spew_error(\"" + step + "\""), std::string::npos)
        << file << " line " << number << " is: " << site;
}

}  // namespace nntp_test

#endif
