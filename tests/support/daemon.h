/*
 * The constructor forks and execs a program with both output streams on pipes, and a background
 * thread drains them until both reach end of file. That thread fills the line list and the stdout
 * text under one mutex, and the query methods copy or scan them under the same mutex. Waiting for
 * a line sleeps on a condition variable that the thread notifies, while waiting for exit polls the
 * child and then joins the thread. Destruction kills a child that has not been reaped yet.
 */
#pragma once
// Runs the real portwarden binary as a child process and collects its standard
// error line by line, so tests can wait for log lines and signal the process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace portwarden::testing {

class Daemon {
 public:
  Daemon(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd = "") {
    int err_pipe[2], out_pipe[2];
    // Close-on-exec drops the original pipe ends at execv, while the dup2 copies stay open, so end
    // of file depends on the copies alone.
    if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err_pipe[1], STDERR_FILENO);
      ::dup2(out_pipe[1], STDOUT_FILENO);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    // The thread gets both read ends by value and closes each itself at end of file.
    reader_ = std::thread([this, efd = err_pipe[0], ofd = out_pipe[0]] { Read(efd, ofd); });
  }

  ~Daemon() {
    // The pid_ > 0 test matters because kill with -1 would signal every process the caller may
    // signal.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Waits for the process to end; returns its exit status, or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // Death by signal maps to 128 plus its number, so SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Joining first means all output is stored before the status is returned.
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  // Waits until a line of standard error contains `part` (beyond the first `from`
  // lines); returns its index or -1.
  int WaitForLine(const std::string& part, std::chrono::milliseconds timeout, int from = 0) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, timeout, [&] {
      for (size_t i = static_cast<size_t>(from); i < lines_.size(); ++i) {
        if (lines_[i].find(part) != std::string::npos) {
          found = static_cast<int>(i);
          return true;
        }
      }
      // End of file ends the wait early with found still -1, since no further line can come.
      return eof_;
    });
    return found;
  }

  int CountLines(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    // An unterminated last line lives only in partial_, so the line searches never see it.
    return all + partial_;
  }

 private:
  void Read(int efd, int ofd) {
    pollfd fds[2] = {{efd, POLLIN, 0}, {ofd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, 200) <= 0) continue;
      for (auto& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n <= 0) {
          ::close(p.fd);
          // poll skips negative descriptors, so the other pipe can go on alone.
          p.fd = -1;
          --open;
          continue;
        }
        if (p.fd == ofd) {
          stdout_.append(buf, static_cast<size_t>(n));
          continue;
        }
        partial_.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may hold several lines or a fragment: "ab\ncd" stores "ab" and keeps "cd" for
        // the next read.
        while ((nl = partial_.find('\n')) != std::string::npos) {
          lines_.push_back(partial_.substr(0, nl));
          partial_.erase(0, nl + 1);
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string stdout_;
  bool eof_ = false;
};

}  // namespace portwarden::testing
