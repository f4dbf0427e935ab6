#pragma once
// Names the calling thread as top, ps -L, perf and /proc/<pid>/task/*/comm show it
// ("pw-" and the task: "pw-process", "pw-journal"), so a thread's CPU and stacks say
// which task they are. Names longer than the kernel's 15 bytes are cut.

namespace portwarden::core {

void NameThisThread(const char* name);

}  // namespace portwarden::core
