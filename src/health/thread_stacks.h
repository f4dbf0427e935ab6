#pragma once
// Every thread of the process with its name, state and current stack, the stacks taken
// by signalling each thread in turn (for the profiling routes' thread reports).

#include <sys/types.h>

#include <string>
#include <vector>

namespace portwarden::health {

struct ThreadInfo {
  pid_t tid = 0;
  std::string name;
  char state = '?';
  std::string wchan;
  std::vector<void*> frames;
  bool via_signal = false;  // the first frames are the handler and the signal trampoline
};

// Every thread's current stack; `with_stacks` false reads only names and states.
std::vector<ThreadInfo> SnapshotThreads(bool with_stacks = true);
// The thread's stack as "#N 0xADDR symbol" lines.
void AppendStack(std::string& out, const ThreadInfo& t);
// "tid N name (state S, waiting in W)".
std::string ThreadHeader(const ThreadInfo& t);

}  // namespace portwarden::health
