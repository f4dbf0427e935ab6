/*
 * Turns signals into reads on a descriptor: Subscribe opens a signalfd and an eventfd, Start runs
 * Loop on a thread, and Loop waits on both. The destructor wakes that thread through the eventfd
 * and joins it before closing either descriptor. Neither callback may destroy the task, since both
 * run on the thread the destructor joins.
 */
#include "app/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "core/thread_name.h"

namespace portwarden::app {

core::Result<std::unique_ptr<SignalTask>> SignalTask::Subscribe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // pthread_sigmask returns its error number instead of setting errno, hence rc in the message.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return core::Error::New(std::string("blocking signals: ") + std::strerror(rc));
  }
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return core::Error::New(std::string("signalfd: ") + std::strerror(errno));
  int wfd = eventfd(0, EFD_CLOEXEC);
  if (wfd < 0) {
    ::close(sfd);
    return core::Error::New(std::string("eventfd: ") + std::strerror(errno));
  }
  return std::unique_ptr<SignalTask>(new SignalTask(sfd, wfd));
}

SignalTask::~SignalTask() {
  uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(sigfd_);
  ::close(wakefd_);
}

void SignalTask::Start(core::Logger* logger, ReloadFunc reload, StopFunc stop) {
  thread_ = std::jthread([this, logger, reload = std::move(reload), stop = std::move(stop)] {
    core::NameThisThread("pw-signals");
    Loop(logger, reload, stop);
  });
}

void SignalTask::Loop(core::Logger* logger, const ReloadFunc& reload, const StopFunc& stop) {
  for (;;) {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the read because sigfd_ is blocking: with only the wake pending, the read
    // would wait for a signal and hold up the destructor's join.
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    ssize_t n = ::read(sigfd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGHUP) {
      logger->Info("Received SIGHUP, reloading configuration...");
      // A failed reload is only logged; the loop goes on, so a later SIGHUP can try again.
      if (core::Error err = reload()) logger->Error("Configuration reload failed: " + err.message());
      continue;
    }
    logger->Info("Shutting down gracefully...");
    stop();
    return;
  }
}

}  // namespace portwarden::app
