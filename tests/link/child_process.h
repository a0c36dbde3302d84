// Runs a built program as a child of the test, its output in files, for the
// end-to-end tests of the daemon and the tools against the dongle simulator.
#pragma once

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace link_test {

// Starts built programs as child processes with stdout and stderr sent to files, and reads those
// files back to see what was printed. Child forks and execs in its constructor; wait_exit and stop
// both collect the exit status through reap, which also marks the child as gone. Simulator owns
// one such Child and waits in its constructor for the device link to appear. Output stays readable
// after the child ended.
inline std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Matches do not overlap, since each search resumes behind the last hit: "aa" counts twice in
// "aaaa", at 0 and 2.
inline int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

class Child {
public:
    // program: a name from the build's bin/; env: extra NAME=VALUE entries.
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& outFile,
          const std::string& errFile, const std::vector<std::string>& env = {})
        : out_(outFile), err_(errFile)
    {
        std::string path = tw_test::program(program);
        pid_ = fork();
        if (pid_ == 0) {
            int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            // putenv keeps the pointer itself, so the strings in env must live until execv has
            // passed the environment on.
            for (const std::string& entry : env)
                putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and stdio buffers
            // inherited from the test process; the parent sees status 127.
            _exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return file_text(out_); }
    std::string err() const { return file_text(err_); }

    // The exit status once the child ended within timeoutMs; -1 while it runs.
    int wait_exit(int timeoutMs)
    {
        if (pid_ <= 0)
            return status_;
        tw_test::wait_until([&] { return reap(WNOHANG); }, timeoutMs);
        return status_;
    }
    // Ends a child that is still running.
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        // A child still there 3 s after SIGTERM gets SIGKILL, which cannot be caught, so the
        // blocking reap can follow.
        if (!tw_test::wait_until([&] { return reap(WNOHANG); }, 3000)) {
            kill(pid_, SIGKILL);
            reap(0);
        }
    }
    // CPU time used so far in clock ticks (user + system), from /proc.
    long cpu_ticks() const
    {
        std::string stat = file_text("/proc/" + std::to_string(pid_) + "/stat");
        // The program name in parentheses may itself hold spaces or ')', so fields are counted
        // from the last ')'. Skipping ") " makes the first token field 3; 14 and 15 are utime and
        // stime. For a reaped child pid_ is -1, no such file exists and the result is -1.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            return -1;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        return utime + stime;
    }

private:
    bool reap(int flags)
    {
        int st = 0;
        pid_t r = waitpid(pid_, &st, flags);
        if (r != pid_)
            return false;
        // A signal gives 128 plus its number, so SIGTERM (15) reads as 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Keeps later calls from waiting for or signalling a pid that the system may have reused.
        pid_ = -1;
        return true;
    }

    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The dongle simulator with a stable device link under the test's root.
class Simulator {
public:
    Simulator(const tw_test::TempRoot& root, const std::vector<std::string>& options, const std::string& script = "")
        : link_(root.path("/dev/dongle"))
    {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--link", link_});
        if (!script.empty()) {
            std::string file = root.path("/sim-script.txt");
            // The temporary stream closes at the end of this statement, so the script is on disk
            // before the simulator starts.
            std::ofstream(file) << script;
            args.insert(args.end(), {"--script", file});
        }
        mkdir(root.path("/dev").c_str(), 0755);
        child_ = std::make_unique<Child>("donglesim", args, root.path("/sim.out"), root.path("/sim.err"));
        // A timeout does not throw but leaves ready_ false, so a test has to ask ready().
        ready_ = tw_test::wait_until(
            [&] { return count_of(out(), "device: ") > 0 && access(link_.c_str(), F_OK) == 0; }, 5000);
    }
    bool ready() const { return ready_; }
    const std::string& link() const { return link_; }
    std::string out() const { return child_->out(); }
    int queries() const { return count_of(out(), "query\n"); }

private:
    std::string link_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

}  // namespace link_test
